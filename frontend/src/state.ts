// The page's state and the store that every change of it goes through. The
// flows read the current state from the store, not the state of the render
// that started them, and each change re-renders the page through the
// subscribers. The task-following variables beside it are shown by nothing.
import type { Mp3Bitrate, OutputFormat, VideoFormat } from "./options";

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

/** The progress window as a task flow opens it and as "done" holds it: no texts yet, or none any more. */
export function progressWindow(phase: TaskPhase, progress: number): ProgressDialogState {
  return { phase, progress, speed: "", downloaded: "", total: "", eta: "" };
}

export class PageStore {
  state: PageState = { ...INITIAL_STATE };
  /** Set by Cancel; the followed task's poll loop stops at its next check. */
  cancelRequested = false;
  /** The task that Cancel aborts. */
  currentTaskId: string | null = null;
  /** Counts task starts, so that a save offer never outlives the task it belongs to. */
  taskGeneration = 0;

  private readonly listeners = new Set<() => void>();

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  update(patch: Partial<PageState>): void {
    this.state = { ...this.state, ...patch };
    for (const listener of this.listeners) listener();
  }

  /** Every message of the page goes through here. */
  showStatus(text: string, kind: StatusKind = "info"): void {
    this.update({ statusMessage: text, statusKind: kind });
  }
}
