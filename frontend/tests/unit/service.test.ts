// Inside the desktop host the service's port may be held by another program:
// the page sends nothing to it before the host has said that its service
// listens, nothing once the host has said that it stopped, and shows the
// service's reason instead.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Converter } from "../../src/converter";
import type { PageState } from "../../src/state";
import { DONE_PAUSE } from "../../src/task-polling";
import type { KorvellaHost } from "../../src/host";
import { deferred, fakeService, json, type Call, type Reply } from "./helpers";

const TASK = "11111111-2222-4333-8444-555555555555";
const DOWNLOAD = "66666666-7777-4888-9999-aaaaaaaaaaaa";
const BIND_FAILED = "Failed to bind 127.0.0.1:18080: Address already in use (os error 98)";
const YTDLP_MISSING = "yt-dlp not found (res_dir=/opt/korvella, exe_dir=/opt/korvella)";
const LISTENING = { listening: true };

const audioFile = () => new File([new Uint8Array([1, 2, 3])], "song.flac", { type: "audio/flac" });

function page(patch: Partial<PageState> = {}) {
  const converter = new Converter();
  converter.state = { ...converter.state, ...patch };
  return converter;
}

/** Runs every task to "done" at once and saves wherever asked. */
function service(call: Call): Reply {
  if (["/convert", "/youtube/convert", "/youtube/download-video"].includes(call.path)) return json({ taskId: TASK });
  if (call.path.startsWith("/progress/"))
    return json({ status: "done", progress: 100, phase: "convert", downloadId: DOWNLOAD });
  if (call.path === "/save") return json({ path: "/tmp/out.mp3", saved: true });
  if (call.path.startsWith("/youtube/info"))
    return json({ videoId: "okVideo0001", title: "T", channelTitle: "C", thumbnail: "" });
  if (call.path.startsWith("/youtube/formats"))
    return json({ formats: [{ format_id: "18", resolution: "360p", filesize: 0 }] });
  return json({ detail: "Not Found" }, 404);
}

/** A host whose service answers each status question from `answers` in turn (the last one repeats). */
function host(...answers: (unknown | Promise<unknown> | Error)[]) {
  const serviceStatus = vi.fn(async () => {
    const answer = answers.length > 1 ? answers.shift() : answers[0];
    if (answer instanceof Error) throw answer;
    return answer;
  });
  const invoke = vi.fn(async () => "/home/me/Music/out.mp3");
  window.korvellaHost = Object.freeze({ embedded: true as const, invoke, serviceStatus });
  return { serviceStatus, invoke };
}

const flows = [
  {
    name: "an upload conversion",
    route: "/convert",
    patch: { inputMode: "upload" as const, selectedFile: audioFile() },
    run: (p: Converter) => p.startConversion(),
    busy: "isConverting" as const,
  },
  {
    name: "a YouTube audio conversion",
    route: "/youtube/convert",
    patch: { inputMode: "youtube" as const, youtubeUrl: "https://youtu.be/okVideo0001" },
    run: (p: Converter) => p.startConversion(),
    busy: "isConverting" as const,
  },
  {
    name: "an MP4 download",
    route: "/youtube/download-video",
    patch: { youtubeUrl: "https://youtu.be/okVideo0001" },
    run: (p: Converter) => p.downloadVideo(),
    busy: "isDownloadingVideo" as const,
  },
  {
    name: "a lookup",
    route: "/youtube/info",
    patch: { youtubeUrl: "https://youtu.be/okVideo0001" },
    run: (p: Converter) => p.lookUpVideo(),
    busy: "isLookingUp" as const,
  },
  {
    name: "a formats request",
    route: "/youtube/formats",
    patch: { youtubeUrl: "https://youtu.be/okVideo0001" },
    run: (p: Converter) => p.loadVideoFormats(),
    busy: "isLoadingFormats" as const,
  },
];

const status = (p: Converter) => [p.state.statusMessage, p.state.statusKind];
const paths = (calls: Call[]) => calls.map((c) => c.path);

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  vi.useRealTimers();
  delete window.korvellaHost;
});

describe.each(flows)("inside the host, $name", (flow) => {
  it("waits for the host's answer before its first request", async () => {
    const { calls } = fakeService(service);
    const answer = deferred<unknown>();
    host(answer.promise);
    const p = page(flow.patch);
    const run = flow.run(p);
    await vi.advanceTimersByTimeAsync(5000);
    expect(calls).toHaveLength(0);
    expect(p.state[flow.busy]).toBe(true);

    answer.resolve(LISTENING);
    await vi.advanceTimersByTimeAsync(DONE_PAUSE + 1000);
    await run;
    expect(paths(calls)[0]).toBe(flow.route);
  });

  it.each([
    ["the port held by another program", { listening: false, reason: BIND_FAILED }, BIND_FAILED],
    ["a tool missing", { listening: false, reason: YTDLP_MISSING }, YTDLP_MISSING],
    ["a stop without a reason", { listening: false }, "The local service is not running."],
    ["an answer of another shape", "yes", "The local service is not running."],
    ["the status call refused", new Error("plugin:service|status not allowed"), "plugin:service|status not allowed"],
  ])("after %s sends nothing and shows the reason", async (_name, answer, message) => {
    const { calls } = fakeService(service);
    host(answer);
    const p = page(flow.patch);
    await flow.run(p);
    expect(calls).toHaveLength(0);
    expect(status(p)).toEqual([message, "error"]);
    expect(p.state[flow.busy]).toBe(false);
    expect(p.state.progressDialog).toBeNull();
  });
});

describe("inside the host, a service that stops while a task runs", () => {
  it.each([
    ["while the task is followed", json({ status: "running", progress: 40 }), false],
    ["before the result is saved", json({ status: "done", progress: 100, downloadId: DOWNLOAD }), true],
  ])("%s gets nothing more sent, and the reason shows", async (_name, progress, dialogOpened) => {
    const { calls } = fakeService((call) => (call.path.startsWith("/progress/") ? progress.clone() : service(call)));
    // Listening for /convert and the first /progress, stopped from then on.
    const { invoke } = host(LISTENING, LISTENING, { listening: false, reason: "Server error: x" });
    const p = page({ selectedFile: audioFile() });
    const run = p.startConversion();
    await vi.advanceTimersByTimeAsync(DONE_PAUSE + 5000);
    await run;
    expect(paths(calls)).toEqual(["/convert", `/progress/${TASK}`]);
    expect(status(p)).toEqual(["Server error: x", "error"]);
    expect(p.state.progressDialog).toBeNull();
    expect(p.state.isConverting).toBe(false);
    expect(p.state.saveOffer).toBeNull();
    expect(invoke).toHaveBeenCalledTimes(dialogOpened ? 1 : 0);
  });

  it("Cancel sends no abort to a port that is no longer the service's", async () => {
    const { calls } = fakeService(service);
    host({ listening: false, reason: BIND_FAILED });
    const p = page();
    p.currentTaskId = TASK;
    p.cancelTask();
    await vi.advanceTimersByTimeAsync(1000);
    expect(calls).toHaveLength(0);
    expect(status(p)).toEqual(["Download cancelled.", "info"]);
  });
});

describe("outside the desktop host", () => {
  it.each([
    ["a plain browser", () => undefined],
    [
      "a stand-in host that runs no service",
      () => {
        window.korvellaHost = Object.freeze({ embedded: true as const, invoke: vi.fn() }) as KorvellaHost;
      },
    ],
  ])("%s sends its request at once", async (_name, install) => {
    install();
    const { calls } = fakeService(service);
    const p = page({ youtubeUrl: "https://youtu.be/okVideo0001" });
    const run = p.lookUpVideo();
    await Promise.resolve();
    await Promise.resolve();
    expect(paths(calls)).toEqual(["/youtube/info"]);
    await run;
    expect(status(p)).toEqual(["Video information loaded successfully.", "success"]);
  });
});
