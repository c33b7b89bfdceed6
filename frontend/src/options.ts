// Option tables and the small text rules of the page.

export const FORMAT_OPTIONS = [
  { value: "mp3", label: "MP3", description: "Compact and compatible" },
  { value: "wav", label: "WAV", description: "Uncompressed audio" },
  { value: "m4a", label: "M4A", description: "Efficient audio" },
  { value: "aac", label: "AAC", description: "High-quality compression" },
  { value: "flac", label: "FLAC", description: "Lossless audio" },
  { value: "ogg", label: "OGG", description: "Open audio format" },
] as const;

export type OutputFormat = (typeof FORMAT_OPTIONS)[number]["value"];

export const BITRATE_OPTIONS = [
  { value: "128", text: "128 kbps — Smaller file" },
  { value: "192", text: "192 kbps — Recommended" },
  { value: "320", text: "320 kbps — Higher bitrate" },
] as const;

export type Mp3Bitrate = (typeof BITRATE_OPTIONS)[number]["value"];

export const FEATURE_CARDS = [
  { icon: "⚡", title: "Fast & Simple", description: "A straightforward workflow to convert and download your files." },
  { icon: "🎧", title: "Multiple Formats", description: "Choose MP3, WAV, M4A, AAC, FLAC, or OGG." },
  {
    icon: "🔒",
    title: "Privacy Focused",
    description: "This development version processes files through your local backend.",
  },
] as const;

export function formatOptionText(option: (typeof FORMAT_OPTIONS)[number]): string {
  return `${option.value.toUpperCase()} — ${option.description}`;
}

/** A size in MB, the largest unit the page uses, to a fixed number of decimals. */
function megabytes(bytes: number, decimals: number): string {
  return `${(bytes / 1048576).toFixed(decimals)} MB`;
}

/** Size text under the chosen file's name. */
export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1048576) return `${(bytes / 1024).toFixed(1)} KB`;
  return megabytes(bytes, 2);
}

export interface VideoFormat {
  format_id: string;
  resolution: string;
  filesize: number;
}

export function mp4OptionText(format: VideoFormat): string {
  const size = format.filesize > 0 ? ` — ${megabytes(format.filesize, 1)}` : "";
  return `${format.resolution}${size}`;
}
