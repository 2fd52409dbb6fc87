// The stand-in's own check of the canvases it stores: one valid canvas, and each rule broken once.
import { describe, expect, it } from "vitest";

import { canvasBytes, isAcceptedCanvas } from "../src/canvas_check.ts";

const note = { id: "n1", type: "text", title: "", x: 0, y: 0, width: 280, height: 220, createdAt: "2026-01-01T00:00:00.000Z", content: "hi" };
const image = { id: "i1", type: "image", title: "a", x: 10, y: 10, width: 100, height: 80, createdAt: "2026-01-01T00:00:00.000Z", assetId: "a1.png" };
const canvas = {
  id: "c1", name: "Board", createdAt: "2026-01-01T00:00:00.000Z", updatedAt: "2026-01-01T00:00:00.000Z",
  viewport: { x: 0, y: 0, zoom: 1 }, items: [note, image],
};
// Five notes of 2,000,000 characters each: every text within its limit, the whole over 8 MiB.
const bigCanvas = { ...canvas, items: Array.from({ length: 5 }, (_, i) => ({ ...note, id: `n${i}`, content: "x".repeat(2_000_000) })) };
const withItem = (change: Record<string, unknown>) => ({ ...canvas, items: [{ ...note, ...change }] });

describe("the stand-in's canvas check", () => {
  it("accepts a canvas that keeps every rule, and counts its JSON bytes", () => {
    expect(isAcceptedCanvas(canvas)).toBe(true);
    expect(canvasBytes(canvas)).toBe(Buffer.byteLength(JSON.stringify(canvas)));
    expect(isAcceptedCanvas({ ...canvas, items: [{ ...note, textRuns: [{ text: "h", bold: true }, { text: "i", highlight: "yellow" }] }] })).toBe(true);
  });

  it.each<[string, unknown]>([
    ["not an object", [canvas]],
    ["an empty id", { ...canvas, id: "" }],
    ["a blank name", { ...canvas, name: "  " }],
    ["a name over 600 bytes", { ...canvas, name: "画".repeat(201) }],
    ["a zoom above 32", { ...canvas, viewport: { x: 0, y: 0, zoom: 33 } }],
    ["a zoom of 0", { ...canvas, viewport: { x: 0, y: 0, zoom: 0 } }],
    ["a viewport beyond the coordinate limit", { ...canvas, viewport: { x: 1e9 + 1, y: 0, zoom: 1 } }],
    ["two items with one id", { ...canvas, items: [note, { ...note }] }],
    ["an unknown item kind", withItem({ type: "sticker" })],
    ["an item without its creation time", withItem({ createdAt: undefined })],
    ["an item of width 0", withItem({ width: 0 })],
    ["an item at an infinite place", withItem({ x: Infinity })],
    ["an empty group id", withItem({ groupId: "" })],
    ["runs that do not join to the content", withItem({ textRuns: [{ text: "ho" }] })],
    ["a run with an upper-case highlight", withItem({ textRuns: [{ text: "hi", highlight: "Yellow" }] })],
    ["a colour that is not #rrggbb", withItem({ fill: "red" })],
    ["an opacity above 1", withItem({ fillOpacity: 1.5 })],
    ["a font size below 8", withItem({ fontSize: 7 })],
    ["a shape of no known kind", withItem({ type: "shape", shape: "star" })],
    ["a path without points", withItem({ type: "shape", shape: "path" })],
    ["points on an item that is not a path", withItem({ points: [0, 0] })],
    ["an odd number of points", withItem({ type: "shape", shape: "path", points: [0, 0, 1] })],
    ["a link that is not http or https", withItem({ type: "link", url: "ftp://example.com/" })],
    ["a picture without an asset id", withItem({ type: "image" })],
    ["a picture whose asset id is not a media file", withItem({ type: "image", assetId: "a1.txt" })],
    ["a note with an empty asset id", withItem({ assetId: "" })],
    ["a link title over 8,192 units", withItem({ linkTitle: "x".repeat(8_193) })],
    ["more than 8 MiB of JSON", bigCanvas],
  ])("refuses %s", (_name, value) => {
    expect(isAcceptedCanvas(value)).toBe(false);
  });
});
