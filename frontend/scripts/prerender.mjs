// Writes the page's initial state into out/index.html, so that the window
// shows the splash before the script has loaded; the script then hydrates it.
import { readFile, rm, writeFile } from "node:fs/promises";
import { fileURLToPath } from "node:url";

const root = fileURLToPath(new URL("..", import.meta.url));
const ssrDir = `${root}.ssr`;
const indexPath = `${root}out/index.html`;

const { render } = await import(`${ssrDir}/entry-server.js`);
const template = await readFile(indexPath, "utf8");
const marker = "<!--app-->";
if (!template.includes(marker)) throw new Error(`${indexPath} has no ${marker} marker`);
await writeFile(
  indexPath,
  template.replace(marker, () => render()),
);
await rm(ssrDir, { recursive: true, force: true });
console.log(`prerendered ${indexPath}`);
