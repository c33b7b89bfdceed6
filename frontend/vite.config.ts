/// <reference types="vitest/config" />
import { defineConfig } from "vite";

export default defineConfig({
  // Preact's JSX through esbuild: no framework plug-in needed.
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  // A fixed origin, because korvella-service admits a page only from an
  // origin it is given: korvella-service --allow-origin http://127.0.0.1:5173
  server: { host: "127.0.0.1", port: 5173, strictPort: true },
  preview: { host: "127.0.0.1", port: 4173, strictPort: true },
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
