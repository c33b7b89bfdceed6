// The page's state and everything the user can set going: the task flows, the
// poll loop, saving, cancelling, the splash timer and the consent item. Kept
// apart from the markup so that each flow reads the current state, not the
// state of the render that started it.
import { isEmbedded, openSaveDialog, serviceRefusal } from "./host";
import type { Mp3Bitrate, OutputFormat, VideoFormat } from "./options";
import { CONSENT_DECLINE_URL, SERVICE_BASE_URL } from "./settings";

export type { VideoFormat } from "./options";

export type InputMode = "upload" | "youtube";
export type StatusKind = "info" | "success" | "error";
export type TaskPhase = "download" | "convert";

export interface VideoInfo {
  videoId: string;
  title: string;
  channelTitle: string;
  thumbnail?: string | null;
}

export interface ProgressDialogState {
  phase: TaskPhase;
  progress: number;
  speed: string;
  downloaded: string;
  total: string;
  eta: string;
}

/** A staged result that is still the service's after a save that did not happen. */
export interface SaveOffer {
  downloadId: string;
  name: string;
  savedPrefix: string;
  busy: boolean;
}

export interface PageState {
  inputMode: InputMode;
  selectedFile: File | null;
  youtubeUrl: string;
  videoInfo: VideoInfo | null;
  isLookingUp: boolean;
  outputFormat: OutputFormat;
  mp3Bitrate: Mp3Bitrate;
  statusMessage: string;
  statusKind: StatusKind;
  isConverting: boolean;
  videoFormats: VideoFormat[];
  selectedFormatId: string;
  isLoadingFormats: boolean;
  isDownloadingVideo: boolean;
  progressDialog: ProgressDialogState | null;
  saveOffer: SaveOffer | null;
  showConsent: boolean;
  showTerms: boolean;
  showPrivacy: boolean;
  showSplash: boolean;
  splashPercent: number;
}

export const INITIAL_STATE: Readonly<PageState> = {
  inputMode: "upload",
  selectedFile: null,
  youtubeUrl: "",
  videoInfo: null,
  isLookingUp: false,
  outputFormat: "mp3",
  mp3Bitrate: "192",
  statusMessage: "",
  statusKind: "info",
  isConverting: false,
  videoFormats: [],
  selectedFormatId: "best",
  isLoadingFormats: false,
  isDownloadingVideo: false,
  progressDialog: null,
  saveOffer: null,
  showConsent: false,
  showTerms: false,
  showPrivacy: false,
  showSplash: true,
  splashPercent: 0,
};

export const PROGRESS_POLL_INTERVAL = 300;
export const DONE_PAUSE = 900;
export const SPLASH_TICK = 50;
export const SPLASH_DURATION = 5000;
export const SPLASH_HIDE_DELAY = 400;
export const CONSENT_KEY = "korvella-consent";

const CONNECT_FAILED = "Could not connect to the local service. Please restart the app.";
const BACKEND_FAILED = "Could not connect to the backend.";
const UNEXPECTED_REPLY = "Unexpected server response.";
const TASK_FAILED = "Task failed.";

export interface ConverterDeps {
  navigate(url: string): void;
  storage(): Storage | undefined;
}

const browserDeps: ConverterDeps = {
  navigate: (url) => window.location.assign(url),
  storage: () => window.localStorage,
};

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

type Json = Record<string, unknown>;

function asObject(body: unknown): Json {
  return body !== null && typeof body === "object" ? (body as Json) : {};
}

// An empty text is treated like a missing one: an empty banner would hide the failure.
function textOf(value: unknown): string | undefined {
  return typeof value === "string" && value !== "" ? value : undefined;
}

function optionalText(value: unknown): string {
  if (value === undefined || value === null) return "";
  return typeof value === "string" ? value : String(value);
}

function phaseOf(value: unknown): TaskPhase {
  return value === "convert" ? "convert" : "download";
}

function failureMessage(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

/** The service's own reason for not serving: nothing was sent, and no restart of the page helps. */
class ServiceUnavailable extends Error {}

/** What to show for a failure thrown in a flow: the service's reason, else the flow's own text. */
function flowFailure(error: unknown, fallback: string): string {
  return error instanceof ServiceUnavailable ? error.message : fallback;
}

/** A request to the service, sent only once the host (if any) has said that the port is its service's. */
async function send(path: string, init?: RequestInit): Promise<Response> {
  const refusal = await serviceRefusal();
  if (refusal !== undefined) throw new ServiceUnavailable(refusal);
  return fetch(`${SERVICE_BASE_URL}${path}`, init);
}

function emptyWindow(phase: TaskPhase, progress: number): ProgressDialogState {
  return { phase, progress, speed: "", downloaded: "", total: "", eta: "" };
}

/** What one save attempt came to: the text to report, or whether the result can still be saved. */
interface SaveOutcome {
  saved?: string;
  retry: boolean;
}

async function detailOf(res: Response): Promise<string | undefined> {
  try {
    return textOf(asObject(JSON.parse(await res.text())).detail);
  } catch {
    return undefined;
  }
}

// Once the service no longer holds the result, /save answers 400 and
// /download 404: nothing is left to save again.
const stillStaged = (res: Response) => res.status !== 400 && res.status !== 404;

interface TaskRequest {
  route: string;
  form: FormData;
  defaultFailure: string;
  phase: TaskPhase;
  saveName: string;
  savedPrefix: string;
}

export class Converter {
  state: PageState = { ...INITIAL_STATE };
  /** Set by Cancel; the followed task's poll loop stops at its next check. */
  cancelRequested = false;
  /** The task that Cancel aborts. */
  currentTaskId: string | null = null;

  /** Counts task starts, so that a save offer never outlives the task it belongs to. */
  private taskGeneration = 0;

  private readonly listeners = new Set<() => void>();

  constructor(private readonly deps: ConverterDeps = browserDeps) {}

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private set(patch: Partial<PageState>): void {
    this.state = { ...this.state, ...patch };
    for (const listener of this.listeners) listener();
  }

  // ---- controls ----

  showStatus(text: string, kind: StatusKind = "info"): void {
    this.set({ statusMessage: text, statusKind: kind });
  }

  selectFile(file: File | null): void {
    this.set({ selectedFile: file, statusMessage: "" });
  }

  setInputMode(inputMode: InputMode): void {
    this.set({ inputMode, statusMessage: "" });
  }

  setYoutubeUrl(youtubeUrl: string): void {
    this.set({ youtubeUrl });
  }

  setOutputFormat(outputFormat: OutputFormat): void {
    this.set({ outputFormat, statusMessage: "" });
  }

  setMp3Bitrate(mp3Bitrate: Mp3Bitrate): void {
    this.set({ mp3Bitrate, statusMessage: "" });
  }

  setSelectedFormatId(selectedFormatId: string): void {
    this.set({ selectedFormatId });
  }

  setShowTerms(showTerms: boolean): void {
    this.set({ showTerms });
  }

  setShowPrivacy(showPrivacy: boolean): void {
    this.set({ showPrivacy });
  }

  // ---- task flows ----

  async startConversion(): Promise<void> {
    if (this.state.isConverting) return;
    this.set({ statusMessage: "" });
    const { inputMode, outputFormat, mp3Bitrate, selectedFile } = this.state;
    const form = new FormData();
    let request: TaskRequest;
    if (inputMode === "youtube") {
      const url = this.state.youtubeUrl.trim();
      if (!url) {
        this.showStatus("Please enter a YouTube video URL first.", "error");
        return;
      }
      form.append("url", url);
      request = {
        route: "/youtube/convert",
        form,
        defaultFailure: "YouTube conversion failed. Please try another video.",
        phase: "download",
        saveName: `youtube-audio.${outputFormat}`,
        savedPrefix: "Audio saved to: ",
      };
    } else {
      if (!selectedFile) {
        this.showStatus("Please choose an audio or video file first.", "error");
        return;
      }
      if (selectedFile.size === 0) {
        this.showStatus("The selected file is empty.", "error");
        return;
      }
      form.append("file", selectedFile);
      request = {
        route: "/convert",
        form,
        defaultFailure: "Conversion failed. Please try another file.",
        phase: "convert",
        saveName: `converted.${outputFormat}`,
        savedPrefix: "File saved to: ",
      };
    }
    form.append("format", outputFormat);
    form.append("bitrate", mp3Bitrate);

    this.set({ isConverting: true });
    this.showStatus(
      inputMode === "youtube"
        ? "Converting your audio. This may take a minute..."
        : "Converting your file. Please wait...",
      "info",
    );
    try {
      await this.runTask(request);
    } catch (error) {
      this.set({ progressDialog: null });
      this.showStatus(flowFailure(error, CONNECT_FAILED), "error");
    } finally {
      this.set({ isConverting: false });
    }
  }

  async downloadVideo(): Promise<void> {
    if (this.state.isDownloadingVideo) return;
    this.set({ isDownloadingVideo: true });
    this.showStatus("Preparing video download...", "info");
    const form = new FormData();
    // Sent even when empty: the service's refusal is what the user sees.
    form.append("url", this.state.youtubeUrl.trim());
    form.append("format_id", this.state.selectedFormatId);
    try {
      await this.runTask({
        route: "/youtube/download-video",
        form,
        defaultFailure: "Download failed.",
        phase: "download",
        saveName: "youtube-video.mp4",
        savedPrefix: "Video saved to: ",
      });
    } catch (error) {
      this.set({ progressDialog: null });
      this.showStatus(flowFailure(error, BACKEND_FAILED), "error");
    } finally {
      this.set({ isDownloadingVideo: false });
    }
  }

  /** Starts a task, follows it and saves its result; throws on connection failures. */
  private async runTask(request: TaskRequest): Promise<void> {
    // A new task ends the offer to save an earlier result again.
    this.taskGeneration += 1;
    this.set({ saveOffer: null });
    const res = await send(request.route, { method: "POST", body: request.form });
    if (!res.ok) {
      const text = await res.text();
      let detail: string | undefined;
      try {
        detail = textOf(asObject(JSON.parse(text)).detail);
      } catch {
        // A refusal whose body is not JSON gets the flow's own message.
      }
      this.showStatus(detail ?? request.defaultFailure, "error");
      return;
    }
    const taskId = textOf(asObject(await res.json()).taskId);
    if (!taskId) {
      this.showStatus(UNEXPECTED_REPLY, "error");
      return;
    }
    this.cancelRequested = false;
    this.currentTaskId = taskId;
    this.set({ progressDialog: emptyWindow(request.phase, 5) });

    const downloadId = await this.pollTask(taskId);
    if (downloadId === undefined) return;
    await this.saveWithOffer({ downloadId, name: request.saveName, savedPrefix: request.savedPrefix, busy: false });
  }

  /**
   * Saves a result; when that does not happen but the service still holds
   * it, offers to save it again (another place on the host, the download
   * again in a browser) until it is saved or another task starts.
   */
  private async saveWithOffer(offer: SaveOffer): Promise<void> {
    const generation = this.taskGeneration;
    const outcome = await this.saveOnce(offer.downloadId, offer.name);
    if (outcome.saved !== undefined) this.showStatus(offer.savedPrefix + outcome.saved, "success");
    if (generation !== this.taskGeneration) return;
    this.set({ saveOffer: outcome.saved === undefined && outcome.retry ? { ...offer, busy: false } : null });
  }

  /** The offer's button: the same result once more. */
  async retrySave(): Promise<void> {
    const offer = this.state.saveOffer;
    if (!offer || offer.busy) return;
    this.set({ saveOffer: { ...offer, busy: true } });
    await this.saveWithOffer(offer);
  }

  /**
   * Follows a task until it ends: one request at a time, the next one
   * PROGRESS_POLL_INTERVAL after the previous reply was handled. Gives the
   * download id of a finished task, or nothing.
   */
  async pollTask(taskId: string): Promise<string | undefined> {
    for (;;) {
      if (this.cancelRequested) return undefined;
      const res = await send(`/progress/${taskId}`);
      const reply = asObject(await res.json());
      // Cancel pressed while the request was under way: the reply is stale.
      if (this.cancelRequested) return undefined;

      if (!res.ok) {
        this.set({ progressDialog: null });
        this.showStatus(textOf(reply.detail) ?? TASK_FAILED, "error");
        return undefined;
      }
      if (reply.status === "done") {
        this.set({ progressDialog: emptyWindow(phaseOf(reply.phase), 100) });
        await sleep(DONE_PAUSE);
        if (this.cancelRequested) return undefined;
        this.set({ progressDialog: null });
        const id = reply.downloadId;
        return id === undefined || id === null ? undefined : String(id);
      }
      if (reply.status === "error") {
        this.set({ progressDialog: null });
        this.showStatus(textOf(reply.error) ?? TASK_FAILED, "error");
        return undefined;
      }
      // A fresh task reports 0 % after the window opened at 5 %: the bar never
      // runs backwards while one task is followed.
      const reported = typeof reply.progress === "number" ? reply.progress : 0;
      this.set({
        progressDialog: {
          phase: phaseOf(reply.phase),
          progress: Math.max(reported, this.state.progressDialog?.progress ?? 0),
          speed: optionalText(reply.speed),
          downloaded: optionalText(reply.downloaded),
          total: optionalText(reply.total),
          eta: optionalText(reply.eta),
        },
      });
      await sleep(PROGRESS_POLL_INTERVAL);
    }
  }

  /** Saves a staged result; gives the text to report, or nothing after showing why. */
  async saveDownload(downloadId: string, name: string): Promise<string | undefined> {
    return (await this.saveOnce(downloadId, name)).saved;
  }

  private saveOnce(downloadId: string, name: string): Promise<SaveOutcome> {
    return isEmbedded() ? this.saveThroughHost(downloadId, name) : this.saveThroughBrowser(downloadId, name);
  }

  private async saveThroughHost(downloadId: string, name: string): Promise<SaveOutcome> {
    const dot = name.lastIndexOf(".");
    const extension = dot >= 0 ? name.slice(dot + 1) : "bin";
    try {
      const path = await openSaveDialog({ defaultPath: name, filters: [{ name: "File", extensions: [extension] }] });
      if (path === null) {
        this.showStatus("Save cancelled.", "info");
        return { retry: true };
      }
      const res = await send("/save", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ downloadId, path }),
      });
      if (!res.ok) {
        const detail = await detailOf(res);
        this.showStatus(detail ? `Failed to save the file. ${detail}` : "Failed to save the file.", "error");
        return { retry: stillStaged(res) };
      }
      return { saved: path, retry: false };
    } catch (error) {
      this.showStatus(flowFailure(error, "Could not open the save dialog."), "error");
      return { retry: !(error instanceof ServiceUnavailable) };
    }
  }

  private async saveThroughBrowser(downloadId: string, name: string): Promise<SaveOutcome> {
    try {
      const res = await send(`/download/${downloadId}`);
      if (!res.ok) {
        this.showStatus("Failed to download the file.", "error");
        return { retry: stillStaged(res) };
      }
      const bytes = await res.arrayBuffer();
      const address = URL.createObjectURL(new Blob([bytes]));
      const link = document.createElement("a");
      link.href = address;
      link.download = name;
      link.click();
      URL.revokeObjectURL(address);
      return { saved: name, retry: false };
    } catch (error) {
      this.showStatus(flowFailure(error, "Could not download the file."), "error");
      return { retry: !(error instanceof ServiceUnavailable) };
    }
  }

  cancelTask(): void {
    this.cancelRequested = true;
    const id = this.currentTaskId;
    this.currentTaskId = null;
    this.set({ progressDialog: null });
    if (!id) return;
    this.showStatus("Download cancelled.", "info");
    // The page neither waits for the abort nor asks about the task again.
    send(`/abort/${id}`, { method: "POST" }).catch(() => undefined);
  }

  // ---- YouTube look-ups ----

  async lookUpVideo(): Promise<void> {
    const url = this.state.youtubeUrl.trim();
    if (!url) {
      this.showStatus("Please enter a YouTube video URL.", "error");
      return;
    }
    this.set({ isLookingUp: true, videoInfo: null, videoFormats: [], statusMessage: "" });
    try {
      const res = await send(`/youtube/info?url=${encodeURIComponent(url)}`);
      const body: unknown = await res.json();
      if (!res.ok) throw new Error(textOf(asObject(body).detail) ?? "Could not retrieve YouTube video information.");
      this.set({ videoInfo: body !== null && typeof body === "object" ? (body as VideoInfo) : null });
      this.showStatus("Video information loaded successfully.", "success");
    } catch (error) {
      this.showStatus(failureMessage(error), "error");
    } finally {
      this.set({ isLookingUp: false });
    }
  }

  async loadVideoFormats(): Promise<void> {
    const url = this.state.youtubeUrl.trim();
    if (!url) {
      this.showStatus("Please enter a YouTube URL first.", "error");
      return;
    }
    this.set({ isLoadingFormats: true, videoFormats: [] });
    try {
      const res = await send(`/youtube/formats?url=${encodeURIComponent(url)}`);
      const body = asObject(await res.json());
      if (!res.ok) throw new Error(textOf(body.detail) ?? "Could not fetch formats.");
      const formats = Array.isArray(body.formats) ? (body.formats as VideoFormat[]) : [];
      this.set(
        formats.length > 0
          ? { videoFormats: formats, selectedFormatId: String(formats[0].format_id) }
          : { videoFormats: formats },
      );
    } catch (error) {
      this.showStatus(failureMessage(error), "error");
    } finally {
      this.set({ isLoadingFormats: false });
    }
  }

  // ---- splash and consent ----

  /** Counts the splash to 100 % over SPLASH_DURATION, then removes it; gives a stop function. */
  startSplash(): () => void {
    const start = Date.now();
    let hideTimer: ReturnType<typeof setTimeout> | undefined;
    const tick = setInterval(() => {
      const percent = Math.min(100, Math.round(((Date.now() - start) * 100) / SPLASH_DURATION));
      if (percent !== this.state.splashPercent) this.set({ splashPercent: percent });
      if (percent >= 100) {
        clearInterval(tick);
        hideTimer = setTimeout(() => this.set({ showSplash: false }), SPLASH_HIDE_DELAY);
      }
    }, SPLASH_TICK);
    return () => {
      clearInterval(tick);
      clearTimeout(hideTimer);
    };
  }

  checkConsent(): void {
    let stored: string | null = null;
    try {
      stored = this.deps.storage()?.getItem(CONSENT_KEY) ?? null;
    } catch {
      // Storage switched off: ask, as on a first start.
    }
    if (!stored) this.set({ showConsent: true });
  }

  acceptConsent(): void {
    try {
      this.deps.storage()?.setItem(CONSENT_KEY, "accepted");
    } catch {
      // Not stored: the dialog asks again at the next start.
    }
    this.set({ showConsent: false });
  }

  declineConsent(): void {
    this.deps.navigate(CONSENT_DECLINE_URL);
  }
}
