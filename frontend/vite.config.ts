/// <reference types="vitest/config" />
import { defineConfig } from "vite";

export default defineConfig({
  // Preact's JSX through esbuild: no framework plug-in needed.
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  build: {
    outDir: "out",
    emptyOutDir: true,
    target: "es2020",
    modulePreload: { polyfill: false },
  },
  test: {
    environment: "happy-dom",
    include: ["tests/unit/**/*.test.{ts,tsx}"],
    restoreMocks: true,
    unstubGlobals: true,
  },
});
