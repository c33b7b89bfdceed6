// Reading the service's replies. Bodies are JSON whatever their content type
// (the service labels them text/plain), and any member may be missing.
import type { TaskPhase } from "./state";

export type Json = Record<string, unknown>;

export function asObject(body: unknown): Json {
  return body !== null && typeof body === "object" ? (body as Json) : {};
}

// An empty text is treated like a missing one: an empty banner would hide the failure.
export function textOf(value: unknown): string | undefined {
  return typeof value === "string" && value !== "" ? value : undefined;
}

/** A text the page shows as it stands, "" when the service sent none. */
export function optionalText(value: unknown): string {
  if (value === undefined || value === null) return "";
  return typeof value === "string" ? value : String(value);
}

export function phaseOf(value: unknown): TaskPhase {
  return value === "convert" ? "convert" : "download";
}

/**
 * The reason of a refusal, or undefined when its body has none or is not JSON.
 * A body that cannot be read at all is thrown, like any failure to reach the service.
 */
export async function detailOf(res: Response): Promise<string | undefined> {
  const body = await res.text();
  try {
    return textOf(asObject(JSON.parse(body)).detail);
  } catch {
    return undefined;
  }
}
