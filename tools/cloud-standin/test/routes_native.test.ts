// The route list the stand-in serves (from the contract shared with the interface) is the list
// the desktop program's gateway lets through: same methods, same templates, same order.
import { readFileSync } from "node:fs";

import { describe, expect, it } from "vitest";

import { GATEWAY_ROUTES } from "../src/routes.ts";

const GATEWAY_SOURCE = new URL("../../../src/cloud_auth/gateway_routes.cpp", import.meta.url);

// `{n, "METHOD", "/template", QueryRule::rule},` entries of the gateway's route table, in order.
function nativeRoutes(source: string): Array<[string, string]> {
  const table = /kRoutes\{\{([\s\S]*?)\}\};/.exec(source);
  if (!table) throw new Error("the gateway's route table was not found");
  return [...table[1]!.matchAll(/\{\s*\d+\s*,\s*"([A-Z]+)"\s*,\s*"([^"]+)"\s*,/g)].map((m) => [m[1]!, m[2]!]);
}

describe("the stand-in's routes and the native gateway's", () => {
  it("are the same list in the same order", () => {
    const native = nativeRoutes(readFileSync(GATEWAY_SOURCE, "utf8"));
    expect(native).toHaveLength(31);
    expect(GATEWAY_ROUTES.map(([method, template]) => [method, template])).toEqual(native);
  });

  it("reads every entry of a table, so a missing or extra route shows", () => {
    const table = 'kRoutes{{\n    {1, "GET", "/quota", QueryRule::none},\n    {2, "POST", "/canvases/{id}/commits", QueryRule::none},\n}};';
    expect(nativeRoutes(table)).toEqual([["GET", "/quota"], ["POST", "/canvases/{id}/commits"]]);
  });
});
