import { describe, expect, it } from "vitest";
import { FORMAT_OPTIONS, formatOptionText, formatSize, mp4OptionText } from "../../src/options";

describe("formatSize", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1048575, "1024.0 KB"],
    [1048576, "1.00 MB"],
    [5 * 1024 ** 3, "5120.00 MB"],
  ])("%d bytes -> %s", (bytes, expected) => {
    expect(formatSize(bytes)).toBe(expected);
  });
});

describe("MP4 option text", () => {
  it.each([
    [{ format_id: "137", resolution: "1080p", filesize: 12345678 }, "1080p — 11.8 MB"],
    [{ format_id: "136", resolution: "720p", filesize: 0 }, "720p"],
    [{ format_id: "best", resolution: "best", filesize: 0 }, "best"],
    [{ format_id: "1", resolution: "360p", filesize: 1 }, "360p — 0.0 MB"],
    [{ format_id: "2", resolution: "480p", filesize: 1048576 }, "480p — 1.0 MB"],
  ])("%o -> %s", (format, expected) => {
    expect(mp4OptionText(format)).toBe(expected);
  });
});

it("format options read value in capitals, a dash and the description, mp3 first and flac before ogg", () => {
  expect(FORMAT_OPTIONS.map(formatOptionText)).toEqual([
    "MP3 — Compact and compatible",
    "WAV — Uncompressed audio",
    "M4A — Efficient audio",
    "AAC — High-quality compression",
    "FLAC — Lossless audio",
    "OGG — Open audio format",
  ]);
});
