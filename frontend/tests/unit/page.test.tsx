import { render } from "preact";
import { renderToString } from "preact-render-to-string";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { version } from "../../package.json";
import { ConverterPage } from "../../src/components/ConverterPage";
import { CONSENT_KEY, type ConsentDeps } from "../../src/consent";
import { Converter } from "../../src/converter";
import type { PageState } from "../../src/state";
import { DONE_PAUSE } from "../../src/task-polling";
import { fakeService, json, text } from "./helpers";
import { CONSENT_DECLINE_URL } from "../../src/settings";

let root: HTMLElement;

function memoryStorage(initial: Record<string, string> = {}): Storage {
  const items = new Map(Object.entries(initial));
  return {
    get length() {
      return items.size;
    },
    clear: () => items.clear(),
    getItem: (k) => items.get(k) ?? null,
    key: (i) => [...items.keys()][i] ?? null,
    removeItem: (k) => void items.delete(k),
    setItem: (k, v) => void items.set(k, String(v)),
  };
}

function mount(options: { storage?: Storage; patch?: Partial<PageState>; navigate?: ConsentDeps["navigate"] } = {}) {
  const storage = options.storage ?? memoryStorage({ [CONSENT_KEY]: "accepted" });
  const converter = new Converter({ navigate: options.navigate ?? vi.fn(), storage: () => storage });
  converter.state = { ...converter.state, ...options.patch };
  act(() => render(<ConverterPage converter={converter} />, root));
  return converter;
}

const $ = (selector: string) => root.querySelector<HTMLElement>(selector);
const byText = (text: string) =>
  [...root.querySelectorAll<HTMLElement>("button, div, p, span, h2")].find((el) => el.textContent?.trim() === text);
const button = (text: string) =>
  [...root.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent?.trim() === text);

function click(el: Element | null | undefined) {
  if (!el) throw new Error("nothing to click");
  act(() => {
    el.dispatchEvent(new MouseEvent("click", { bubbles: true }));
  });
}

beforeEach(() => {
  vi.useFakeTimers();
  root = document.createElement("div");
  document.body.appendChild(root);
});

afterEach(() => {
  act(() => render(null, root));
  root.remove();
  document.body.style.overflow = "";
  vi.useRealTimers();
});

describe("the delivered document", () => {
  it("already shows the initial state: splash at 0 %, upload mode, mp3 at 192, no banner", () => {
    const html = renderToString(<ConverterPage />);
    const doc = new DOMParser().parseFromString(`<div id="r">${html}</div>`, "text/html");
    const q = (s: string) => doc.querySelector(s);
    expect(q(".splash .spl-row b")?.textContent).toBe("0%");
    expect(q(".splash .spl-row span")?.textContent).toBe("Loading... please wait");
    expect((q(".spl-fill") as HTMLElement).getAttribute("style")).toContain("width:0%");
    expect(q(".tab-on .tab-title")?.textContent).toBe("Upload File");
    expect(q(".chooser-name")?.textContent).toBe("Click to choose a file");
    expect((q("#format") as HTMLSelectElement).value).toBe("mp3");
    expect((q("#bitrate") as HTMLSelectElement).value).toBe("192");
    expect(q(".convert")?.textContent).toBe("Convert to MP3 →");
    expect(q("[role=status]")).toBeNull();
    expect(q(".backdrop")).toBeNull();
  });
});

it("the header and the splash show package.json's version as major.minor", () => {
  mount();
  const [major, minor] = version.split(".");
  expect([$(".subtitle")?.textContent, $(".spl-version")?.textContent]).toEqual([
    `YouTube Korvella v${major}.${minor}`,
    `v${major}.${minor}`,
  ]);
});

describe("splash", () => {
  it("counts to 100 over 5 s, reads Launching... and fades at 100, and is gone at 5.4 s", () => {
    mount();
    expect(document.body.style.overflow).toBe("hidden");
    act(() => void vi.advanceTimersByTime(2500));
    expect($(".spl-row b")?.textContent).toBe("50%");
    act(() => void vi.advanceTimersByTime(2450));
    expect($(".spl-row b")?.textContent).toBe("99%");
    expect($(".spl-row span")?.textContent).toBe("Loading... please wait");
    expect($(".splash")?.classList.contains("splash-out")).toBe(false);
    act(() => void vi.advanceTimersByTime(50));
    expect($(".spl-row b")?.textContent).toBe("100%");
    expect($(".spl-row span")?.textContent).toBe("Launching...");
    expect($(".splash")?.classList.contains("splash-out")).toBe(true);
    act(() => void vi.advanceTimersByTime(399));
    expect($(".splash")).not.toBeNull();
    act(() => void vi.advanceTimersByTime(1));
    expect($(".splash")).toBeNull();
    expect(document.body.style.overflow).toBe("");
  });

  it("rounds halves upward", () => {
    const converter = mount();
    // A late tick: 75 ms of 5000 ms is 1.5 %, which reads 2 %; 4975 ms reads 100 %.
    vi.setSystemTime(Date.now() + 25);
    act(() => void vi.advanceTimersByTime(50));
    expect(converter.state.splashPercent).toBe(2);
    act(() => void vi.advanceTimersByTime(4900));
    expect(converter.state.splashPercent).toBe(100);
  });

  it("stops its timers when the page goes away", () => {
    const converter = mount();
    act(() => void vi.advanceTimersByTime(1000));
    act(() => render(null, root));
    expect(vi.getTimerCount()).toBe(0);
    expect(converter.state.splashPercent).toBe(20);
  });
});

describe("consent", () => {
  it.each([
    ["missing", {}, true],
    ["empty", { [CONSENT_KEY]: "" }, true],
    ["any other value", { [CONSENT_KEY]: "yes" }, false],
  ])("a %s item %s", (_name, items, asks) => {
    mount({ storage: memoryStorage(items) });
    expect(button("I Agree — Continue") !== undefined).toBe(asks);
  });

  it("shows under the splash and stays after it has gone", () => {
    mount({ storage: memoryStorage() });
    expect($(".splash")).not.toBeNull();
    expect(button("I Agree — Continue")).toBeDefined();
    act(() => void vi.advanceTimersByTime(6000));
    expect($(".splash")).toBeNull();
    expect(button("I Agree — Continue")).toBeDefined();
  });

  it("agreeing stores accepted, and the next start does not ask", () => {
    const storage = memoryStorage();
    mount({ storage });
    click(button("I Agree — Continue"));
    expect(storage.getItem(CONSENT_KEY)).toBe("accepted");
    expect(button("I Agree — Continue")).toBeUndefined();
    act(() => render(null, root));
    mount({ storage });
    expect(button("I Agree — Continue")).toBeUndefined();
  });

  it("declining leaves for the decline address and stores nothing; the backdrop does nothing", () => {
    const storage = memoryStorage();
    const navigate = vi.fn();
    mount({ storage, navigate });
    click($(".backdrop"));
    expect(button("I Agree — Continue")).toBeDefined();
    click(button("I Do Not Agree"));
    expect(navigate).toHaveBeenCalledWith(CONSENT_DECLINE_URL);
    expect(storage.getItem(CONSENT_KEY)).toBeNull();
  });

  it("storage that cannot be read asks again rather than failing", () => {
    const storage = memoryStorage();
    storage.getItem = () => {
      throw new DOMException("denied", "SecurityError");
    };
    mount({ storage });
    expect(button("I Agree — Continue")).toBeDefined();
  });
});

describe("progress window", () => {
  const window = (patch: Partial<NonNullable<PageState["progressDialog"]>>) =>
    mount({
      patch: {
        progressDialog: { phase: "download", progress: 5, speed: "", downloaded: "", total: "", eta: "", ...patch },
      },
    });
  const lines = () => [...root.querySelectorAll(".pd-main, .pd-line")].map((e) => e.textContent);

  it("in phase convert shows the converting lines and no speed or downloaded lines", () => {
    window({ phase: "convert", progress: 40, eta: "12", speed: "1MiB/s", downloaded: "3MiB", total: "9MiB" });
    expect(lines()).toEqual(["Converting... 40%", "Time left: 12 sec", "Converting audio with ffmpeg..."]);
    expect($(".pd-title")?.textContent).toBe("Korvella — Download Progress");
  });

  it("in phase download shows speed, downloaded / total and time left", () => {
    window({ progress: 33, speed: "1.0MiB/s", downloaded: "3.0MiB", total: "9.0MiB", eta: "6" });
    expect(lines()).toEqual([
      "Downloading... 33%",
      "Speed: 1.0MiB/s",
      "Downloaded: 3.0MiB / 9.0MiB",
      "Time left: 6 sec",
    ]);
  });

  it("shows the downloaded text alone without a total", () => {
    window({ downloaded: "3.0MiB" });
    expect(lines()).toEqual(["Downloading... 5%", "Downloaded: 3.0MiB"]);
  });

  it("closes only through Cancel", () => {
    const converter = window({});
    converter.currentTaskId = "t";
    vi.stubGlobal(
      "fetch",
      vi.fn(async () => new Response("{}")),
    );
    click($(".pd-backdrop"));
    expect($(".pd-window")).not.toBeNull();
    click(button("Cancel"));
    expect($(".pd-window")).toBeNull();
    expect($("[role=status]")?.textContent).toBe("Download cancelled.");
  });
});

describe("controls", () => {
  it("Look Up is disabled while the URL is blank and reads Looking up video... while busy", () => {
    const converter = mount({ patch: { inputMode: "youtube" } });
    const input = $("#youtube-url") as HTMLInputElement;
    expect(button("Look Up Video Info")?.disabled).toBe(true);
    act(() => converter.setYoutubeUrl("  \t "));
    expect(button("Look Up Video Info")?.disabled).toBe(true);
    act(() => {
      input.value = " https://youtu.be/okVideo0001";
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    expect(converter.state.youtubeUrl).toBe("https://youtu.be/okVideo0001");
    expect(button("Look Up Video Info")?.disabled).toBe(false);
    act(() => {
      converter.state = { ...converter.state, isLookingUp: true };
      converter.showStatus("");
    });
    expect(button("Looking up video...")?.disabled).toBe(true);
  });

  it("while converting, the tabs, chooser, selects and Convert are disabled but the YouTube panel is not", () => {
    mount({ patch: { isConverting: true, selectedFile: new File(["x"], "a.wav") } });
    const disabled = (sel: string) => (root.querySelector(sel) as HTMLButtonElement).disabled;
    expect([...root.querySelectorAll<HTMLButtonElement>(".tab")].map((t) => t.disabled)).toEqual([true, true]);
    expect(disabled(".chooser")).toBe(true);
    expect(disabled("#file-input")).toBe(true);
    expect(button("Remove selected file")?.disabled).toBe(true);
    expect(disabled("#format")).toBe(true);
    expect(disabled("#bitrate")).toBe(true);
    expect(button("Converting...")?.disabled).toBe(true);

    act(() => render(null, root));
    mount({
      patch: {
        isConverting: true,
        inputMode: "youtube",
        youtubeUrl: "https://youtu.be/x",
        videoInfo: { videoId: "v", title: "t", channelTitle: "c" },
      },
    });
    expect(button("Look Up Video Info")?.disabled).toBe(false);
    expect(button("📺 Download as MP4")?.disabled).toBe(false);
    expect(disabled("#youtube-url")).toBe(false);
  });

  it("a tab clears the message even when its mode is selected, and keeps the kind", () => {
    const converter = mount({ patch: { statusMessage: "Task failed.", statusKind: "error" } });
    click(root.querySelector(".tab-on"));
    expect(converter.state.statusMessage).toBe("");
    expect(converter.state.statusKind).toBe("error");
    expect($("[role=status]")).toBeNull();
  });

  it("the chosen file shows its name and size; Remove empties the input", () => {
    const converter = mount();
    act(() => converter.selectFile(new File([new Uint8Array(1536)], "a very long name.flac")));
    expect($(".chooser-name")?.textContent).toBe("a very long name.flac");
    expect($(".chooser-sub")?.textContent).toBe("1.5 KB");
    act(() => converter.selectFile(new File([], "zero.wav")));
    expect($(".chooser-sub")?.textContent).toBe("0 B");
    click(button("Remove selected file"));
    expect(converter.state.selectedFile).toBeNull();
    expect(($("#file-input") as HTMLInputElement).value).toBe("");
    expect(button("Remove selected file")).toBeUndefined();
  });

  it("choosing wav hides the quality select but keeps the bitrate, and the Convert text follows", () => {
    const converter = mount();
    const format = $("#format") as HTMLSelectElement;
    act(() => {
      format.value = "wav";
      format.dispatchEvent(new Event("change", { bubbles: true }));
    });
    expect($("#bitrate")).toBeNull();
    expect(converter.state.mp3Bitrate).toBe("192");
    expect($(".convert")?.textContent).toBe("Convert to WAV →");
    act(() => converter.setMp3Bitrate("320"));
    act(() => converter.setOutputFormat("mp3"));
    expect(($("#bitrate") as HTMLSelectElement).value).toBe("320");
  });

  it("switching modes keeps the file, URL and video card", () => {
    const info = { videoId: "okVideo0001", title: "Fake Video", channelTitle: "Fake Channel", thumbnail: null };
    const converter = mount({ patch: { selectedFile: new File(["abc"], "a.wav"), youtubeUrl: "u", videoInfo: info } });
    click(byText("▶YouTube URLConvert from link"));
    expect(converter.state.inputMode).toBe("youtube");
    expect(byText("Channel: Fake Channel")).toBeDefined();
    expect($(".thumb")).toBeNull();
    click(root.querySelectorAll(".tab")[1]);
    expect($(".chooser-name")?.textContent).toBe("a.wav");
  });

  it("a thumbnail that fails to load is hidden, the card keeps its texts", () => {
    mount({
      patch: {
        inputMode: "youtube",
        videoInfo: {
          videoId: "okVideo0001",
          title: "Fake Video",
          channelTitle: "Fake Channel",
          thumbnail: "https://i.example/x.jpg",
        },
      },
    });
    const img = $(".thumb") as HTMLImageElement;
    expect(img.alt).toBe("YouTube video thumbnail");
    act(() => void img.dispatchEvent(new Event("error")));
    expect($(".thumb")).toBeNull();
    expect(byText("Video ID: okVideo0001")).toBeDefined();
  });

  it("the MP4 select and button show only with formats, one option per entry in order", () => {
    const info = { videoId: "v", title: "t", channelTitle: "c" };
    const converter = mount({ patch: { inputMode: "youtube", videoInfo: info } });
    expect($(".mp4-select")).toBeNull();
    expect(button("Download MP4 ↓")).toBeUndefined();
    act(() => {
      converter.state = {
        ...converter.state,
        videoFormats: [
          { format_id: "137", resolution: "1080p", filesize: 12345678 },
          { format_id: "136", resolution: "720p", filesize: 0 },
        ],
        selectedFormatId: "137",
      };
      converter.showStatus("");
    });
    const select = $(".mp4-select") as HTMLSelectElement;
    expect([...select.options].map((o) => [o.value, o.textContent])).toEqual([
      ["137", "1080p — 11.8 MB"],
      ["136", "720p"],
    ]);
    act(() => {
      select.value = "136";
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    expect(converter.state.selectedFormatId).toBe("136");
    expect(button("Download MP4 ↓")).toBeDefined();
  });

  it("the banner is a polite status region coloured by kind", () => {
    const converter = mount();
    act(() => converter.showStatus("File saved to: /tmp/a.mp3", "success"));
    const banner = $("[role=status]")!;
    expect(banner.getAttribute("aria-live")).toBe("polite");
    expect(banner.className).toBe("banner banner-success");
    act(() => converter.showStatus("Save cancelled."));
    expect($("[role=status]")!.className).toBe("banner banner-info");
  });
});

describe("Terms and Privacy", () => {
  it.each([
    ["Terms of Use", "Terms of Use", ["1. Eligibility", "15. General Terms"]],
    ["Privacy Policy", "Privacy Policy", ["Data collected", "Miscellaneous"]],
  ])(
    "%s opens from the footer, ignores clicks inside and closes on the backdrop or ✕ Close",
    (footer, title, headings) => {
      mount();
      click(button(footer));
      expect($(".panel-doc h2")?.textContent).toBe(title);
      const found = [...root.querySelectorAll(".doc-body h3")].map((h) => h.textContent);
      expect(found[0]).toBe(headings[0]);
      expect(found.at(-1)).toBe(headings[1]);
      click($(".doc-body p"));
      click($(".panel-doc"));
      expect($(".panel-doc")).not.toBeNull();
      click($(".backdrop"));
      expect($(".panel-doc")).toBeNull();
      click(button(footer));
      click(button("✕ Close"));
      expect($(".panel-doc")).toBeNull();
    },
  );

  it("the terms hold the fifteen sections in order", () => {
    mount({ patch: { showTerms: true } });
    const headings = [...root.querySelectorAll(".doc-body h3")].map((h) => h.textContent);
    expect(headings).toEqual([
      "1. Eligibility",
      "2. Grant of Use",
      "3. Intellectual Property",
      "4. User Submissions",
      "5. Content on the Website",
      "6. User Conduct",
      "7. Services on the Website",
      "8. Fees",
      "9. Privacy Policy",
      "10. Copyright Claims",
      "11. Modification of These Terms",
      "12. Indemnification and Release",
      "13. Disclaimer of Warranties and Limitations of Liabilities",
      "14. Legal Disputes",
      "15. General Terms",
    ]);
  });
});

describe("the offer to save a result again", () => {
  const offer = {
    downloadId: "66666666-7777-4888-9999-aaaaaaaaaaaa",
    name: "converted.mp3",
    savedPrefix: "File saved to: ",
    busy: false,
  };
  afterEach(() => {
    delete window.korvellaHost;
  });

  it.each([
    [true, "Choose another place to save"],
    [false, "Download the file again"],
  ])("embedded %s: a button under the banner saves the same result", (embedded, label) => {
    if (embedded) window.korvellaHost = Object.freeze({ embedded: true as const, invoke: vi.fn() });
    const page = mount({ patch: { showSplash: false, statusMessage: "Save cancelled.", saveOffer: offer } });
    const retry = vi.spyOn(page, "retrySave").mockResolvedValue();
    const offered = button(label);
    expect(offered?.disabled).toBe(false);
    expect($("[role=status]")?.textContent).toBe("Save cancelled.");
    click(offered);
    expect(retry).toHaveBeenCalledOnce();
  });

  it("is disabled while its save runs and gone without an offer", () => {
    const page = mount({ patch: { showSplash: false, saveOffer: { ...offer, busy: true } } });
    expect(button("Download the file again")?.disabled).toBe(true);
    act(() => page.showStatus("x"));
    page.state = { ...page.state, saveOffer: null };
    act(() => page.showStatus("y"));
    expect(button("Download the file again")).toBeUndefined();
  });
});

describe("a save the service refused", () => {
  const FALLBACK = "Failed to save the file.";
  afterEach(() => {
    delete window.korvellaHost;
  });

  it.each([
    [
      "its detail",
      json({ detail: "Failed to save file: Read-only file system (os error 30)" }, 500),
      "Failed to save file: Read-only file system (os error 30)",
    ],
    ["no detail", json({}, 500), FALLBACK],
    ["an empty detail", json({ detail: "" }, 500), FALLBACK],
    ["a body that is not JSON", text("Internal Server Error", 500), FALLBACK],
  ])("with %s shows it once in the banner", async (_name, refusal, shown) => {
    fakeService((call) => {
      if (call.path === "/convert") return json({ taskId: "t" });
      if (call.path.startsWith("/progress/")) return json({ status: "done", progress: 100, downloadId: "d" });
      return refusal;
    });
    window.korvellaHost = Object.freeze({ embedded: true as const, invoke: vi.fn(async () => "/media/ro/x.mp3") });
    const page = mount({ patch: { showSplash: false } });
    act(() => page.selectFile(new File(["abc"], "a.wav")));
    click(button("Convert to MP3 →"));
    await act(async () => void (await vi.advanceTimersByTimeAsync(DONE_PAUSE + 1000)));
    expect($("[role=status]")?.textContent).toBe(shown);
    expect($("[role=status]")?.className).toBe("banner banner-error");
    expect(root.textContent?.split(shown)).toHaveLength(2);
  });
});
