import { defineConfig } from "vitest/config";

export default defineConfig({
  // @kelpdawn/contract, the contract shared with the interface, as tsconfig.json maps it (tsx
  // reads the same mapping when the stand-in runs).
  resolve: { tsconfigPaths: true },
  test: {
    include: ["test/**/*.test.ts"],
    environment: "node",
    testTimeout: 20_000,
    hookTimeout: 30_000,
  },
});
