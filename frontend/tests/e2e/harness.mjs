// Shared set-up of the browser tests: the built page on a loopback static
// server, the real service with the fake yt-dlp beside it, and Debian's
// Chromium driven through playwright-core.
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { chmod, copyFile, mkdir, mkdtemp, readFile, rm, symlink } from "node:fs/promises";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

export const FRONTEND_DIR = fileURLToPath(new URL("../..", import.meta.url));
export const REPO_DIR = path.resolve(FRONTEND_DIR, "..");
export const OUT_DIR = path.join(FRONTEND_DIR, "out");
export const BUILD_DIR = process.env.KORVELLA_BUILD_DIR || path.join(FRONTEND_DIR, "test-results");
export const SERVICE_ORIGIN = "http://127.0.0.1:18080";
export const SPLASH_GONE_MS = 5400;

const CHROMIUM = process.env.KORVELLA_CHROMIUM || "/usr/bin/chromium";
const FAKE_YTDLP = path.join(REPO_DIR, "tests", "fakes", "yt-dlp");
const FFMPEG = "/usr/bin/ffmpeg";

const CONTENT_TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".ico": "image/x-icon",
  ".png": "image/png",
};

/** Serves the export like the desktop host: unknown paths fall back to index.html. */
export async function startStaticServer(root = OUT_DIR) {
  if (!existsSync(path.join(root, "index.html"))) throw new Error(`no export in ${root}: run npm run build`);
  const server = createServer(async (req, res) => {
    const url = new URL(req.url ?? "/", "http://127.0.0.1");
    let rel = decodeURIComponent(url.pathname).replace(/^\/+/, "");
    if (rel === "" || rel.endsWith("/")) rel += "index.html";
    let file = path.resolve(root, rel);
    if (!file.startsWith(root + path.sep) || !existsSync(file)) file = path.join(root, "index.html");
    try {
      const body = await readFile(file);
      res.writeHead(200, { "content-type": CONTENT_TYPES[path.extname(file)] ?? "application/octet-stream" });
      res.end(body);
    } catch {
      res.writeHead(500).end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

export function serviceBinary() {
  const candidates = [
    process.env.KORVELLA_SERVICE_BIN,
    path.join(REPO_DIR, "build", "web", "korvella-service"),
    path.join(REPO_DIR, "build", "main", "korvella-service"),
  ].filter(Boolean);
  return candidates.find((p) => existsSync(p));
}

const LISTENING = "Korvella local service listening on 127.0.0.1:";

/**
 * Resolves once this child prints its listening line (a /health answer alone
 * could come from another process on the fixed port); rejects when it exits.
 */
function waitForListening(child, output, timeoutMs) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(
      () => done(new Error(`service did not start within ${timeoutMs} ms:\n${output.join("")}`)),
      timeoutMs,
    );
    const onData = () => output.join("").includes(LISTENING) && done();
    const onExit = (code) =>
      done(Object.assign(new Error(`service exited (${code}):\n${output.join("")}`), { exited: true }));
    function done(error) {
      clearTimeout(timer);
      child.stdout.off("data", onData);
      child.off("exit", onExit);
      error ? reject(error) : resolve();
    }
    child.stdout.on("data", onData);
    child.once("exit", onExit);
  });
}

/**
 * Runs the service from a private directory holding it, ffmpeg and the fake
 * yt-dlp, with its temporary files in a private TMPDIR. It admits the app's
 * own origin and `allowOrigins` (the test pages' servers), no other page.
 */
export async function startService({ allowOrigins = [] } = {}) {
  const binary = serviceBinary();
  if (!binary) throw new Error("korvella-service not found: set KORVELLA_SERVICE_BIN");
  if (!existsSync(FAKE_YTDLP)) throw new Error(`fake yt-dlp missing at ${FAKE_YTDLP}`);
  const base = await mkdtemp(path.join(tmpdir(), "korvella-e2e-"));
  const resDir = path.join(base, "res");
  const tmp = path.join(base, "tmp");
  await mkdir(resDir, { mode: 0o700 });
  await mkdir(tmp, { mode: 0o700 });
  const exe = path.join(resDir, "korvella-service");
  await copyFile(binary, exe);
  await chmod(exe, 0o755);
  await symlink(FFMPEG, path.join(resDir, "ffmpeg"));
  await symlink(FAKE_YTDLP, path.join(resDir, "yt-dlp"));

  const args = allowOrigins.flatMap((origin) => ["--allow-origin", origin]);
  // The port is fixed: when another run holds it, wait for it to be released.
  const deadline = Date.now() + 120000;
  let child;
  let output;
  for (;;) {
    output = [];
    child = spawn(exe, args, {
      cwd: base,
      env: { ...process.env, TMPDIR: tmp, FAKE_YTDLP_LOG: path.join(base, "yt-dlp.log") },
      stdio: ["ignore", "pipe", "pipe"],
    });
    child.stdout.on("data", (d) => output.push(String(d)));
    child.stderr.on("data", (d) => output.push(String(d)));
    try {
      await waitForListening(child, output, 15000);
      break;
    } catch (error) {
      if (!error.exited || !/in use/i.test(output.join("")) || Date.now() > deadline) {
        child.kill("SIGKILL");
        await rm(base, { recursive: true, force: true });
        throw error;
      }
      await new Promise((r) => setTimeout(r, 1000));
    }
  }
  const res = await fetch(`${SERVICE_ORIGIN}/health`);
  if (!res.ok) throw new Error(`/health answered ${res.status}`);
  return {
    base,
    tmp,
    output,
    async stop() {
      if (child.exitCode === null) {
        const exited = new Promise((resolve) => child.once("exit", resolve));
        child.kill("SIGTERM");
        const timer = setTimeout(() => child.kill("SIGKILL"), 3000);
        await exited;
        clearTimeout(timer);
      }
      await rm(base, { recursive: true, force: true });
    },
  };
}

/** A fresh browser profile; pass the same dir again to start the browser anew on it. */
export async function newProfileDir() {
  return mkdtemp(path.join(tmpdir(), "korvella-chromium-"));
}

export async function launchBrowser(userDataDir, { viewport = { width: 1200, height: 800 } } = {}) {
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: CHROMIUM,
    headless: true,
    viewport,
    acceptDownloads: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  // Nothing leaves this machine: only loopback addresses are let through.
  await context.route(
    (url) => !/^(127\.0\.0\.1|localhost|\[::1\])$/.test(url.hostname) && /^(https?|wss?):$/.test(url.protocol),
    (route) => route.abort("blockedbyclient"),
  );
  return context;
}

export async function screenshotPath(name) {
  await mkdir(BUILD_DIR, { recursive: true });
  return path.join(BUILD_DIR, name);
}

/** Waits until the splash has gone and answers the consent dialog if it shows. */
export async function passStartScreens(page, { agree = true } = {}) {
  await page.locator(".splash").waitFor({ state: "detached", timeout: 10000 });
  const agreeButton = page.getByRole("button", { name: "I Agree — Continue" });
  if (agree && (await agreeButton.isVisible())) await agreeButton.click();
}

/** Makes a short real audio file with ffmpeg. */
export async function makeAudioFile(dir, name = "tone.wav", seconds = 1) {
  const file = path.join(dir, name);
  await new Promise((resolve, reject) => {
    const ff = spawn(
      FFMPEG,
      ["-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", `sine=frequency=440:duration=${seconds}`, "-y", file],
      { stdio: ["ignore", "ignore", "pipe"] },
    );
    let err = "";
    ff.stderr.on("data", (d) => (err += d));
    ff.on("exit", (code) => (code === 0 ? resolve() : reject(new Error(`ffmpeg failed: ${err}`))));
  });
  return file;
}
