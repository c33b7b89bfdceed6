import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Converter } from "../../src/converter";
import type { PageState } from "../../src/state";
import { DONE_PAUSE } from "../../src/task-polling";
import type { KorvellaHost } from "../../src/host";
import { fakeService, formFields, json, text, type Call, type Reply } from "./helpers";

const TASK = "11111111-2222-4333-8444-555555555555";
const DOWNLOAD = "66666666-7777-4888-9999-aaaaaaaaaaaa";
const CONNECT = "Could not connect to the local service. Please restart the app.";

function page(patch: Partial<PageState> = {}) {
  const converter = new Converter();
  converter.state = { ...converter.state, ...patch };
  return converter;
}

const audioFile = () => new File([new Uint8Array([1, 2, 3])], "song.flac", { type: "audio/flac" });

/** A service that runs every task to "done" at once and stages one result. */
function routes(overrides: Record<string, (call: Call) => Reply> = {}) {
  return (call: Call): Reply => {
    const key = Object.keys(overrides).find((k) => call.path.startsWith(k));
    if (key) return overrides[key](call);
    if (["/convert", "/youtube/convert", "/youtube/download-video"].includes(call.path)) return json({ taskId: TASK });
    if (call.path.startsWith("/progress/"))
      return json({ status: "done", progress: 100, phase: "convert", downloadId: DOWNLOAD });
    if (call.path.startsWith("/download/")) return new Response(new Uint8Array([0x49, 0x44, 0x33, 4]), { status: 200 });
    if (call.path === "/save") return json({ path: "/tmp/out.mp3", saved: true });
    return json({ detail: "Not Found" }, 404);
  };
}

const status = (p: Converter) => [p.state.statusMessage, p.state.statusKind];

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  vi.useRealTimers();
  delete window.korvellaHost;
});

async function settle(run: Promise<void>) {
  await vi.advanceTimersByTimeAsync(DONE_PAUSE + 1000);
  await run;
}

describe("startConversion refuses before any request", () => {
  it.each([
    ["upload mode without a file", { inputMode: "upload" as const }, "Please choose an audio or video file first."],
    [
      "upload mode with an empty file",
      { inputMode: "upload" as const, selectedFile: new File([], "empty.wav") },
      "The selected file is empty.",
    ],
    [
      "YouTube mode with a blank URL",
      { inputMode: "youtube" as const, youtubeUrl: "   " },
      "Please enter a YouTube video URL first.",
    ],
  ])("%s", async (_name, patch, message) => {
    const { calls } = fakeService(routes());
    const p = page(patch);
    await p.startConversion();
    expect(status(p)).toEqual([message, "error"]);
    expect(calls).toHaveLength(0);
    expect(p.state.isConverting).toBe(false);
  });

  it("ignores a press while a conversion runs", async () => {
    const { calls } = fakeService(routes());
    const p = page({
      isConverting: true,
      selectedFile: audioFile(),
      statusMessage: "Converting your file. Please wait...",
    });
    await p.startConversion();
    expect(calls).toHaveLength(0);
    expect(p.state.statusMessage).toBe("Converting your file. Please wait...");
  });
});

describe("start replies", () => {
  const flows = [
    {
      name: "upload conversion",
      route: "/convert",
      patch: { inputMode: "upload" as const, selectedFile: audioFile() },
      run: (p: Converter) => p.startConversion(),
      fallback: "Conversion failed. Please try another file.",
      connect: CONNECT,
      busy: "isConverting" as const,
    },
    {
      name: "YouTube audio",
      route: "/youtube/convert",
      patch: { inputMode: "youtube" as const, youtubeUrl: "https://youtu.be/okVideo0001" },
      run: (p: Converter) => p.startConversion(),
      fallback: "YouTube conversion failed. Please try another video.",
      connect: CONNECT,
      busy: "isConverting" as const,
    },
    {
      name: "MP4 download",
      route: "/youtube/download-video",
      patch: { youtubeUrl: "https://youtu.be/okVideo0001", selectedFormatId: "136" },
      run: (p: Converter) => p.downloadVideo(),
      fallback: "Download failed.",
      connect: "Could not connect to the backend.",
      busy: "isDownloadingVideo" as const,
    },
  ];
  const cases = (f: (typeof flows)[number]): [string, Reply, string][] => [
    [
      "a refusal with detail shows the detail",
      json({ detail: "Unsupported format: xyz" }, 400),
      "Unsupported format: xyz",
    ],
    ["a refusal without detail shows the default", json({ error: "nope" }, 500), f.fallback],
    ["a refusal with an empty detail shows the default", json({ detail: "" }, 400), f.fallback],
    ["a refusal whose body is not JSON shows the default", text("Internal Server Error", 500), f.fallback],
    ["an OK reply without taskId", json({}), "Unexpected server response."],
    ["an OK reply with an empty taskId", json({ taskId: "" }), "Unexpected server response."],
    ["an OK reply that is not JSON", text("ok"), f.connect],
    ["a request that cannot be sent", new TypeError("Failed to fetch"), f.connect],
  ];

  for (const flow of flows) {
    describe(flow.name, () => {
      it.each(cases(flow))("%s", async (_name, reply, message) => {
        const { calls } = fakeService(routes({ [flow.route]: () => reply }));
        const p = page(flow.patch);
        await settle(flow.run(p));
        expect(status(p)).toEqual([message, "error"]);
        expect(p.state.progressDialog).toBeNull();
        expect(p.state[flow.busy]).toBe(false);
        expect(calls.map((c) => c.path)).toEqual([flow.route]);
      });

      it("a failure while polling closes the window and shows the connection message", async () => {
        fakeService(routes({ "/progress/": () => new TypeError("Failed to fetch") }));
        const p = page(flow.patch);
        await settle(flow.run(p));
        expect(status(p)).toEqual([flow.connect, "error"]);
        expect(p.state.progressDialog).toBeNull();
        expect(p.state[flow.busy]).toBe(false);
      });
    });
  }
});

describe("task flows end to end", () => {
  it("upload: sends file, format and bitrate in order, follows the task and downloads converted.<format>", async () => {
    const { calls } = fakeService(routes());
    const click = vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(function (this: HTMLAnchorElement) {
      expect(this.download).toBe("converted.wav");
    });
    const p = page({ selectedFile: audioFile(), outputFormat: "wav", mp3Bitrate: "320" });
    const run = p.startConversion();
    expect(p.state.isConverting).toBe(true);
    expect(status(p)).toEqual(["Converting your file. Please wait...", "info"]);
    await vi.advanceTimersByTimeAsync(0);
    expect(p.currentTaskId).toBe(TASK);
    await settle(run);

    expect(formFields(calls[0])).toEqual([
      ["file", "file:song.flac"],
      ["format", "wav"],
      ["bitrate", "320"],
    ]);
    expect(calls.map((c) => `${c.method} ${c.path}`)).toEqual([
      "POST /convert",
      `GET /progress/${TASK}`,
      `GET /download/${DOWNLOAD}`,
    ]);
    expect(click).toHaveBeenCalledOnce();
    expect(status(p)).toEqual(["File saved to: converted.wav", "success"]);
    expect(p.state.isConverting).toBe(false);
    // The task id stays until the next flow or a Cancel.
    expect(p.currentTaskId).toBe(TASK);
  });

  it("the window opens at 5 % in the flow's own phase as soon as the task id arrives", async () => {
    const cases = [
      { patch: { selectedFile: audioFile() }, phase: "convert" },
      { patch: { inputMode: "youtube" as const, youtubeUrl: "https://youtu.be/okVideo0001" }, phase: "download" },
    ];
    for (const { patch, phase } of cases) {
      fakeService(routes({ "/progress/": () => new Promise<Response>(() => undefined) }));
      const p = page(patch);
      void p.startConversion();
      await vi.advanceTimersByTimeAsync(0);
      expect(p.state.progressDialog).toEqual({ phase, progress: 5, speed: "", downloaded: "", total: "", eta: "" });
    }
  });

  it("YouTube audio: sends the trimmed URL and the bitrate even for another format", async () => {
    const { calls } = fakeService(routes());
    vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(() => undefined);
    const p = page({ inputMode: "youtube", youtubeUrl: "  https://youtu.be/okVideo0001 \n", outputFormat: "ogg" });
    await settle(p.startConversion());
    expect(formFields(calls[0])).toEqual([
      ["url", "https://youtu.be/okVideo0001"],
      ["format", "ogg"],
      ["bitrate", "192"],
    ]);
    expect(status(p)).toEqual(["Audio saved to: youtube-audio.ogg", "success"]);
  });

  it("MP4: sends url and format_id, saves youtube-video.mp4", async () => {
    const { calls } = fakeService(routes());
    vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(() => undefined);
    const p = page({ youtubeUrl: " https://youtu.be/okVideo0001 ", selectedFormatId: "22" });
    const run = p.downloadVideo();
    expect(status(p)).toEqual(["Preparing video download...", "info"]);
    await settle(run);
    expect(formFields(calls[0])).toEqual([
      ["url", "https://youtu.be/okVideo0001"],
      ["format_id", "22"],
    ]);
    expect(status(p)).toEqual(["Video saved to: youtube-video.mp4", "success"]);
    expect(p.state.isDownloadingVideo).toBe(false);
  });

  it("MP4 with an emptied URL still asks, and shows the service's refusal", async () => {
    const { calls } = fakeService(
      routes({ "/youtube/download-video": () => json({ detail: "Invalid YouTube URL" }, 400) }),
    );
    const p = page({ youtubeUrl: "  " });
    await settle(p.downloadVideo());
    expect(formFields(calls[0])[0]).toEqual(["url", ""]);
    expect(status(p)).toEqual(["Invalid YouTube URL", "error"]);
  });

  it("a task that ends in error saves nothing and frees Convert", async () => {
    const { calls } = fakeService(
      routes({ "/progress/": () => json({ status: "error", error: "Audio conversion failed." }) }),
    );
    const p = page({ selectedFile: audioFile() });
    await settle(p.startConversion());
    expect(status(p)).toEqual(["Audio conversion failed.", "error"]);
    expect(calls).toHaveLength(2);
    expect(p.state.isConverting).toBe(false);
  });

  it("a new flow clears an earlier Cancel before it polls", async () => {
    fakeService(routes());
    vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(() => undefined);
    const p = page({ selectedFile: audioFile() });
    p.cancelRequested = true;
    await settle(p.startConversion());
    expect(status(p)).toEqual(["File saved to: converted.mp3", "success"]);
  });
});

describe("saveDownload", () => {
  function host(invoke: KorvellaHost["invoke"]) {
    const spy = vi.fn(invoke);
    window.korvellaHost = Object.freeze({ embedded: true as const, invoke: spy });
    return spy;
  }

  it("inside the host asks the save dialog and posts the chosen path", async () => {
    const { calls } = fakeService(routes());
    const invoke = host(async () => "/home/me/Music/song.mp3");
    const p = page();
    await expect(p.saveDownload(DOWNLOAD, "converted.mp3")).resolves.toBe("/home/me/Music/song.mp3");
    expect(invoke).toHaveBeenCalledWith("plugin:dialog|save", {
      options: { defaultPath: "converted.mp3", filters: [{ name: "File", extensions: ["mp3"] }] },
    });
    expect(calls).toHaveLength(1);
    expect(calls[0].method).toBe("POST");
    expect(calls[0].path).toBe("/save");
    expect(new Headers(calls[0].init?.headers).get("content-type")).toBe("application/json");
    expect(calls[0].init?.body).toBe(`{"downloadId":"${DOWNLOAD}","path":"/home/me/Music/song.mp3"}`);
  });

  it.each([
    ["youtube-video.mp4", "mp4"],
    ["archive.tar.gz", "gz"],
    ["noextension", "bin"],
  ])("proposes %s with the filter extension %s", async (name, extension) => {
    fakeService(routes());
    const invoke = host(async () => "/tmp/x");
    await page().saveDownload(DOWNLOAD, name);
    expect(invoke.mock.calls[0][1]).toEqual({
      options: { defaultPath: name, filters: [{ name: "File", extensions: [extension] }] },
    });
  });

  it.each<[string, KorvellaHost["invoke"], Record<string, (c: Call) => Reply>, string, string]>([
    ["the dialog closed without a choice", async () => null, {}, "Save cancelled.", "info"],
    [
      "the service refusing the path",
      async () => "/root/x.mp3",
      { "/save": () => json({ detail: "Failed to save file: Permission denied" }, 500) },
      "Failed to save file: Permission denied",
      "error",
    ],
    [
      "the service refusing without a reason",
      async () => "/root/x.mp3",
      { "/save": () => text("no", 500) },
      "Failed to save the file.",
      "error",
    ],
    [
      "the service refusing with a body that breaks off",
      async () => "/root/x.mp3",
      {
        "/save": () =>
          new Response(new ReadableStream({ start: (stream) => stream.error(new TypeError("network error")) }), {
            status: 500,
          }),
      },
      "Failed to save the file.",
      "error",
    ],
    [
      "the command refused by the host",
      async () => Promise.reject(new Error("not allowed")),
      {},
      "Could not open the save dialog.",
      "error",
    ],
    [
      "a bridge that throws",
      () => {
        throw new Error("boom");
      },
      {},
      "Could not open the save dialog.",
      "error",
    ],
    [
      "/save that cannot be sent",
      async () => "/tmp/x.mp3",
      { "/save": () => new TypeError("Failed to fetch") },
      "Could not open the save dialog.",
      "error",
    ],
  ])("inside the host, %s gives nothing", async (_name, invoke, overrides, message, kind) => {
    const { calls } = fakeService(routes(overrides));
    host(invoke);
    const p = page();
    await expect(p.saveDownload(DOWNLOAD, "converted.mp3")).resolves.toBeUndefined();
    expect(status(p)).toEqual([message, kind]);
    if (message === "Save cancelled.") expect(calls).toHaveLength(0);
  });

  it("in a plain browser downloads the bytes under the proposed name and releases the address", async () => {
    const { calls } = fakeService(routes());
    const seen: { href: string; download: string; bytes?: Uint8Array }[] = [];
    let blob: Blob | undefined;
    vi.spyOn(URL, "createObjectURL").mockImplementation((b) => {
      blob = b as Blob;
      return "blob:korvella/1";
    });
    const revoke = vi.spyOn(URL, "revokeObjectURL").mockImplementation(() => undefined);
    vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(function (this: HTMLAnchorElement) {
      seen.push({ href: this.href, download: this.download });
      expect(revoke).not.toHaveBeenCalled();
    });
    const p = page();
    await expect(p.saveDownload(DOWNLOAD, "youtube-audio.mp3")).resolves.toBe("youtube-audio.mp3");
    expect(calls.map((c) => `${c.method} ${c.path}`)).toEqual([`GET /download/${DOWNLOAD}`]);
    expect(seen).toEqual([{ href: "blob:korvella/1", download: "youtube-audio.mp3" }]);
    expect(new Uint8Array(await blob!.arrayBuffer())).toEqual(new Uint8Array([0x49, 0x44, 0x33, 4]));
    expect(revoke).toHaveBeenCalledWith("blob:korvella/1");
  });

  it("a host object without embedded === true counts as a plain browser", async () => {
    const { calls } = fakeService(routes());
    vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(() => undefined);
    window.korvellaHost = { embedded: "yes", invoke: vi.fn() } as unknown as KorvellaHost;
    await page().saveDownload(DOWNLOAD, "converted.mp3");
    expect(calls[0].path).toBe(`/download/${DOWNLOAD}`);
  });

  it.each([
    ["a 404", json({ detail: "Download not found or expired." }, 404), "Failed to download the file."],
    ["a request that fails", new TypeError("Failed to fetch"), "Could not download the file."],
  ])("in a plain browser, %s gives nothing", async (_name, reply, message) => {
    fakeService(routes({ "/download/": () => reply }));
    const p = page();
    await expect(p.saveDownload(DOWNLOAD, "converted.mp3")).resolves.toBeUndefined();
    expect(status(p)).toEqual([message, "error"]);
  });
});

describe("a result that was not saved stays on offer", () => {
  function host(...answers: (string | null)[]) {
    const invoke = vi.fn(async () => answers.shift() ?? null);
    window.korvellaHost = Object.freeze({ embedded: true as const, invoke });
    return invoke;
  }
  const saves = (calls: Call[]) => calls.filter((c) => c.path === "/save").map((c) => JSON.parse(String(c.init?.body)));

  it.each<[string, (string | null)[], Record<string, (c: Call) => Reply>, string, string]>([
    [
      "a save the service refused",
      ["/home/me/file.txt/x.mp3", "/home/me/Music/x.mp3"],
      {
        "/save": (c) =>
          String(c.init?.body).includes("file.txt")
            ? json({ detail: "Failed to create destination directory." }, 500)
            : json({ saved: true }),
      },
      "Failed to create destination directory.",
      "error",
    ],
    ["a save dialog closed without a choice", [null, "/home/me/Music/x.mp3"], {}, "Save cancelled.", "info"],
  ])(
    "after %s, the offer asks the dialog again and saves the same result",
    async (_name, answers, overrides, message, kind) => {
      const { calls } = fakeService(routes(overrides));
      const invoke = host(...answers);
      const p = page({ selectedFile: audioFile() });
      await settle(p.startConversion());
      expect(status(p)).toEqual([message, kind]);
      expect(p.state.saveOffer).toMatchObject({ downloadId: DOWNLOAD, name: "converted.mp3", busy: false });

      const again = p.retrySave();
      expect(p.state.saveOffer?.busy).toBe(true);
      await p.retrySave(); // a second press while the dialog is open does nothing
      await again;
      expect(invoke).toHaveBeenCalledTimes(2);
      expect(invoke.mock.calls[1]).toEqual(invoke.mock.calls[0]);
      expect(saves(calls).at(-1)).toEqual({ downloadId: DOWNLOAD, path: "/home/me/Music/x.mp3" });
      expect(status(p)).toEqual(["File saved to: /home/me/Music/x.mp3", "success"]);
      expect(p.state.saveOffer).toBeNull();
    },
  );

  it("a second refusal keeps the offer with the new reason", async () => {
    let n = 0;
    fakeService(routes({ "/save": () => json({ detail: `Failed to save file: reason ${++n}` }, 500) }));
    host("/a/x.mp3", "/b/x.mp3");
    const p = page({ inputMode: "youtube", youtubeUrl: "https://youtu.be/okVideo0001" });
    await settle(p.startConversion());
    await p.retrySave();
    expect(status(p)).toEqual(["Failed to save file: reason 2", "error"]);
    expect(p.state.saveOffer).toMatchObject({ name: "youtube-audio.mp3", savedPrefix: "Audio saved to: " });
  });

  it("a result the service no longer holds is not offered", async () => {
    fakeService(routes({ "/save": () => json({ detail: "Download expired or not found. Please try again." }, 400) }));
    host("/a/x.mp3");
    const p = page({ selectedFile: audioFile() });
    await settle(p.startConversion());
    expect(status(p)).toEqual(["Download expired or not found. Please try again.", "error"]);
    expect(p.state.saveOffer).toBeNull();

    fakeService(routes({ "/download/": () => json({ detail: "Download not found or expired." }, 404) }));
    delete window.korvellaHost;
    vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(() => undefined);
    await settle(p.startConversion());
    expect(status(p)).toEqual(["Failed to download the file.", "error"]);
    expect(p.state.saveOffer).toBeNull();
  });

  it("a new task ends the offer, also while its start is under way", async () => {
    let start = 0;
    fakeService(
      routes({ "/convert": () => (++start === 1 ? json({ taskId: TASK }) : new Promise<Response>(() => undefined)) }),
    );
    host(null);
    const p = page({ selectedFile: audioFile() });
    await settle(p.startConversion());
    expect(p.state.saveOffer).not.toBeNull();
    void p.startConversion();
    expect(p.state.saveOffer).toBeNull();
  });

  it("in a plain browser a failed download offers the download again", async () => {
    let n = 0;
    fakeService(
      routes({
        "/download/": () =>
          ++n === 1 ? json({ detail: "busy" }, 500) : new Response(new Uint8Array([1]), { status: 200 }),
      }),
    );
    const click = vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(() => undefined);
    const p = page({ outputFormat: "flac", selectedFile: audioFile() });
    await settle(p.startConversion());
    expect(status(p)).toEqual(["Failed to download the file.", "error"]);
    expect(p.state.saveOffer).toMatchObject({ name: "converted.flac" });
    await p.retrySave();
    expect(click).toHaveBeenCalledOnce();
    expect(status(p)).toEqual(["File saved to: converted.flac", "success"]);
    expect(p.state.saveOffer).toBeNull();
  });
});

describe("look-ups", () => {
  it("lookUpVideo encodes the trimmed URL, clears earlier formats and shows the card", async () => {
    const info = {
      videoId: "okVideo0001",
      title: "Fake Video",
      channelTitle: "Fake Channel",
      thumbnail: "https://i.example/t.jpg",
    };
    const { calls } = fakeService(() => json(info));
    const p = page({
      youtubeUrl: " https://www.youtube.com/watch?v=okVideo0001&t=1 ",
      videoFormats: [{ format_id: "1", resolution: "360p", filesize: 0 }],
    });
    const run = p.lookUpVideo();
    expect(p.state.isLookingUp).toBe(true);
    expect(p.state.videoFormats).toEqual([]);
    await run;
    expect(calls[0].url).toBe(
      "http://127.0.0.1:18080/youtube/info?url=https%3A%2F%2Fwww.youtube.com%2Fwatch%3Fv%3DokVideo0001%26t%3D1",
    );
    expect(p.state.videoInfo).toEqual(info);
    expect(status(p)).toEqual(["Video information loaded successfully.", "success"]);
    expect(p.state.isLookingUp).toBe(false);
  });

  it.each<[string, Reply, string]>([
    ["detail", json({ detail: "Invalid YouTube URL" }, 400), "Invalid YouTube URL"],
    ["no detail", json({}, 500), "Could not retrieve YouTube video information."],
    ["a failed request", new TypeError("Failed to fetch"), "Failed to fetch"],
  ])("lookUpVideo failure with %s", async (_name, reply, message) => {
    fakeService(() => reply);
    const p = page({ youtubeUrl: "https://youtu.be/failVideo01" });
    await p.lookUpVideo();
    expect(status(p)).toEqual([message, "error"]);
    expect(p.state.videoInfo).toBeNull();
    expect(p.state.isLookingUp).toBe(false);
  });

  it("lookUpVideo shows the engine's message for a body that is not JSON", async () => {
    fakeService(() => text("not json"));
    const p = page({ youtubeUrl: "https://youtu.be/okVideo0001" });
    await p.lookUpVideo();
    expect(p.state.statusKind).toBe("error");
    expect(p.state.statusMessage).not.toBe("");
  });

  it("loadVideoFormats picks the first entry and keeps the banner", async () => {
    const formats = [
      { format_id: "137", resolution: "1080p", filesize: 12345678 },
      { format_id: "22", resolution: "720p", filesize: 0 },
    ];
    const { calls } = fakeService(() => json({ formats, title: "t", videoId: "okVideo0001" }));
    const p = page({
      youtubeUrl: "https://youtu.be/okVideo0001",
      statusMessage: "Video information loaded successfully.",
      statusKind: "success",
    });
    await p.loadVideoFormats();
    expect(calls[0].path).toBe("/youtube/formats");
    expect(p.state.videoFormats).toEqual(formats);
    expect(p.state.selectedFormatId).toBe("137");
    expect(status(p)).toEqual(["Video information loaded successfully.", "success"]);
    expect(p.state.isLoadingFormats).toBe(false);
  });

  it("loadVideoFormats with an empty or missing list shows nothing new", async () => {
    for (const body of [{ formats: [] }, {}]) {
      fakeService(() => json(body));
      const p = page({ youtubeUrl: "https://youtu.be/okVideo0001" });
      await p.loadVideoFormats();
      expect(p.state.videoFormats).toEqual([]);
      expect(p.state.selectedFormatId).toBe("best");
      expect(p.state.statusMessage).toBe("");
    }
  });

  it.each<[string, Reply, string]>([
    ["detail", json({ detail: "Could not read video formats." }, 500), "Could not read video formats."],
    ["an empty detail", json({ detail: "" }, 500), "Could not fetch formats."],
    ["a failed request", new TypeError("Failed to fetch"), "Failed to fetch"],
  ])("loadVideoFormats failure with %s", async (_name, reply, message) => {
    fakeService(() => reply);
    const p = page({ youtubeUrl: "https://youtu.be/okVideo0001" });
    await p.loadVideoFormats();
    expect(status(p)).toEqual([message, "error"]);
  });

  it.each([
    ["lookUpVideo", (p: Converter) => p.lookUpVideo(), "Please enter a YouTube video URL."],
    ["loadVideoFormats", (p: Converter) => p.loadVideoFormats(), "Please enter a YouTube URL first."],
  ])("%s with a blank URL sends nothing", async (_name, run, message) => {
    const { calls } = fakeService(() => json({}));
    const p = page({ youtubeUrl: " \t" });
    await run(p);
    expect(status(p)).toEqual([message, "error"]);
    expect(calls).toHaveLength(0);
  });
});
