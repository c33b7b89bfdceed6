// The only place that knows about the desktop shell's page bridge. The shell
// defines `window.korvellaHost` (frozen) before any page script runs; in a
// plain browser it is absent and results are saved as browser downloads.

export interface KorvellaHost {
  readonly embedded: true;
  /** Runs a host command; rejects when the command fails or is refused. */
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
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
