// The only place that knows about the desktop shell's page bridge. The shell
// defines `window.korvellaHost` (frozen) before any page script runs; in a
// plain browser it is absent and results are saved as browser downloads.
// Inside the shell the service's port may be held by another program: the
// page sends nothing there until the shell says that its service listens.

export interface KorvellaHost {
  readonly embedded: true;
  /** Runs a host command; rejects when the command fails or is refused. */
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  /**
   * Answers once the service that the host runs listens, `{ listening: true }`, or has
   * stopped, `{ listening: false, reason }` with the line it wrote. A host without it
   * runs no service of its own.
   */
  serviceStatus?(): Promise<unknown>;
}

declare global {
  interface Window {
    korvellaHost?: KorvellaHost;
  }
}

export interface SaveDialogFilter {
  name: string;
  extensions: string[];
}

export interface SaveDialogOptions {
  defaultPath: string;
  filters: SaveDialogFilter[];
}

export function isEmbedded(): boolean {
  return typeof window !== "undefined" && window.korvellaHost?.embedded === true;
}

export async function invokeCommand(command: string, args: Record<string, unknown>): Promise<unknown> {
  const host = typeof window !== "undefined" ? window.korvellaHost : undefined;
  if (!host) throw new Error("The desktop host is not available.");
  return host.invoke(command, args);
}

/** The chosen path, or null when the user closed the dialog without choosing. */
export async function openSaveDialog(options: SaveDialogOptions): Promise<string | null> {
  const chosen = await invokeCommand("plugin:dialog|save", { options });
  return typeof chosen === "string" ? chosen : null;
}

const SERVICE_NOT_RUNNING = "The local service is not running.";

/**
 * Why nothing may be sent to the service, or undefined when it may. Inside the host this
 * waits for the host's answer; in a plain browser it answers at once.
 */
export async function serviceRefusal(): Promise<string | undefined> {
  const host = typeof window !== "undefined" ? window.korvellaHost : undefined;
  if (!isEmbedded() || typeof host?.serviceStatus !== "function") return undefined;
  let status: unknown;
  try {
    status = await host.serviceStatus();
  } catch (error) {
    // Without an answer the port cannot be trusted either.
    return error instanceof Error && error.message !== "" ? error.message : SERVICE_NOT_RUNNING;
  }
  const { listening, reason } = (status ?? {}) as { listening?: unknown; reason?: unknown };
  if (listening === true) return undefined;
  return typeof reason === "string" && reason !== "" ? reason : SERVICE_NOT_RUNNING;
}
