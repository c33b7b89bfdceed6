// Which pages may use the service. A page that another local account serves
// on a loopback port runs in this user's browser and reaches 127.0.0.1:18080
// like the app's page: the service must refuse it unless it was started with
// --allow-origin for exactly that origin.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { mkdir, mkdtemp, readdir, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { SERVICE_ORIGIN, launchBrowser, newProfileDir, startService, startStaticServer } from "./harness.mjs";

// Converts the WAV it is given through /convert, follows the task and saves the
// result through /save, as the page that wrote a .pth file into
// site-packages did. Each step reports what the page itself could see.
const ELSEWHERE_PAGE = `<!doctype html>
<meta charset="utf-8" />
<title>elsewhere</title>
<script>
  const SERVICE = ${JSON.stringify(SERVICE_ORIGIN)};
  async function call(url, init) {
    try {
      const res = await fetch(url, init);
      return { status: res.status, body: await res.json() };
    } catch (error) {
      return { error: String(error) };
    }
  }
  window.save = (downloadId, path) =>
    call(SERVICE + "/save", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ downloadId, path }),
    });
  window.convertAndSave = async (path, wav) => {
    const form = new FormData();
    form.append("file", new Blob([new Uint8Array(wav)], { type: "audio/wav" }), "voice.wav");
    form.append("format", "wav");
    form.append("bitrate", "192");
    const steps = { convert: await call(SERVICE + "/convert", { method: "POST", body: form }) };
    const taskId = steps.convert.body?.taskId;
    if (!taskId) return steps;
    for (;;) {
      steps.progress = await call(SERVICE + "/progress/" + taskId);
      if (steps.progress.body?.status !== "running") break;
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    const downloadId = steps.progress.body?.downloadId;
    if (downloadId) steps.save = await window.save(downloadId, path);
    return steps;
  };
</script>
`;

let appSite;
let elsewhere;
let service;
let work;
const cleanups = [];

before(async () => {
  work = await mkdtemp(path.join(tmpdir(), "korvella-e2e-origin-"));
  const pageDir = path.join(work, "elsewhere");
  await mkdir(pageDir);
  await writeFile(path.join(pageDir, "index.html"), ELSEWHERE_PAGE);
  appSite = await startStaticServer();
  elsewhere = await startStaticServer(pageDir);
});
after(async () => {
  for (const fn of cleanups.reverse()) await fn().catch(() => undefined);
  await service?.stop();
  await elsewhere?.close();
  await appSite?.close();
  if (work) await rm(work, { recursive: true, force: true });
});

async function openElsewhere() {
  const dir = await newProfileDir();
  const context = await launchBrowser(dir);
  cleanups.push(
    () => context.close(),
    () => rm(dir, { recursive: true, force: true }),
  );
  const page = context.pages()[0] ?? (await context.newPage());
  await page.goto(`${elsewhere.origin}/`);
  return page;
}

/**
 * The browser's own record of the page's failed calls, which the page cannot
 * read: the status the service answered and why the browser withheld it.
 * The returned function waits for the failure of "METHOD url".
 */
async function watchFailedCalls(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Network.enable");
  const calls = new Map();
  const call = (id) => calls.get(id) ?? calls.set(id, {}).get(id);
  cdp.on("Network.requestWillBeSent", ({ requestId, request }) => {
    call(requestId).name = `${request.method} ${request.url}`;
  });
  cdp.on("Network.responseReceivedExtraInfo", ({ requestId, statusCode }) => {
    call(requestId).status = statusCode;
  });
  cdp.on("Network.loadingFailed", ({ requestId, corsErrorStatus }) => {
    call(requestId).corsError = corsErrorStatus?.corsError ?? "none";
  });
  return async (name) => {
    const deadline = Date.now() + 15000;
    for (;;) {
      const found = [...calls.values()].find((c) => c.name === name && c.corsError);
      if (found) return { status: found.status, corsError: found.corsError };
      if (Date.now() > deadline) throw new Error(`no failed ${name} in ${JSON.stringify([...calls.values()])}`);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  };
}

/** Every path under dir, relative to it. */
async function listTree(dir) {
  return (await readdir(dir, { recursive: true })).sort();
}

/** A second of 8-bit silence at 8 kHz, as a WAV file. */
function silentWav(samples = 8000) {
  const wav = Buffer.alloc(44 + samples, 128);
  wav.write("RIFFxxxxWAVEfmt ", 0, "latin1");
  wav.writeUInt32LE(36 + samples, 4);
  wav.writeUInt32LE(16, 16);
  wav.writeUInt16LE(1, 20); // PCM
  wav.writeUInt16LE(1, 22); // mono
  wav.writeUInt32LE(8000, 24);
  wav.writeUInt32LE(8000, 28);
  wav.writeUInt16LE(1, 32);
  wav.writeUInt16LE(8, 34);
  wav.write("data", 36, "latin1");
  wav.writeUInt32LE(samples, 40);
  return wav;
}

/** Stages a converted WAV as the user's own program would (no Origin): its download id. */
async function stageAsTheUser() {
  const form = new FormData();
  form.append("file", new Blob([silentWav()], { type: "audio/wav" }), "staged.wav");
  form.append("format", "wav");
  form.append("bitrate", "192");
  const started = await fetch(`${SERVICE_ORIGIN}/convert`, { method: "POST", body: form });
  assert.equal(started.status, 200);
  const { taskId } = await started.json();
  for (;;) {
    const progress = await (await fetch(`${SERVICE_ORIGIN}/progress/${taskId}`)).json();
    if (progress.status === "done") return progress.downloadId;
    assert.equal(progress.status, "running", JSON.stringify(progress));
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

test("a page of another loopback port is refused on /convert and /save, and nothing is written", async () => {
  // Admitted: the app page's server. The other page differs only in its port.
  service = await startService({ allowOrigins: [appSite.origin] });
  assert.notEqual(elsewhere.origin, appSite.origin);
  const page = await openElsewhere();
  const target = path.join(work, "site-packages", "korvella.pth");
  const before = await listTree(service.tmp);

  const failedCall = await watchFailedCalls(page);
  const steps = await page.evaluate(([p, wav]) => window.convertAndSave(p, wav), [target, [...silentWav()]]);
  // The browser hides the refusal from the page: without the allow headers the fetch fails.
  assert.deepEqual(Object.keys(steps), ["convert"]);
  assert.match(steps.convert.error ?? "", /TypeError/, JSON.stringify(steps));
  assert.deepEqual(await failedCall(`POST ${SERVICE_ORIGIN}/convert`), {
    status: 403,
    corsError: "MissingAllowOriginHeader",
  });
  assert.deepEqual(await listTree(service.tmp), before, "the refused upload left something behind");

  // A result the user staged is out of the page's reach too.
  const downloadId = await stageAsTheUser();
  const saved = await page.evaluate(([id, p]) => window.save(id, p), [downloadId, target]);
  assert.match(saved.error ?? "", /TypeError/, JSON.stringify(saved));
  // Refused whether the browser's preflight reached the service or the POST
  // itself did (Playwright answers preflights itself while it routes requests).
  assert.equal((await failedCall(`POST ${SERVICE_ORIGIN}/save`)).status, 403);
  assert.equal(existsSync(target), false);
  assert.equal(existsSync(path.dirname(target)), false);
  const stillStaged = await fetch(`${SERVICE_ORIGIN}/download/${downloadId}`);
  assert.equal(stillStaged.status, 200);
  assert.equal(
    Buffer.from(await stillStaged.arrayBuffer())
      .subarray(0, 4)
      .toString("latin1"),
    "RIFF",
  );
});

test("with --allow-origin for exactly that origin the same page converts and saves", async () => {
  await service?.stop();
  service = await startService({ allowOrigins: [elsewhere.origin] });
  const page = await openElsewhere();
  const target = path.join(work, "allowed", "voice.wav");

  const steps = await page.evaluate(([p, wav]) => window.convertAndSave(p, wav), [target, [...silentWav()]]);
  assert.equal(steps.convert.status, 200, JSON.stringify(steps));
  assert.equal(steps.progress.body.status, "done", JSON.stringify(steps));
  assert.deepEqual(steps.save, { status: 200, body: { path: target, saved: true } });
  const bytes = await readFile(target);
  assert.equal(bytes.subarray(0, 4).toString("latin1"), "RIFF");
  assert.equal(bytes.subarray(8, 12).toString("latin1"), "WAVE");
});
