// The version the page shows comes from package.json, the one place it is written.
import { version } from "../package.json";

/** "v" and the major and minor parts: v1.0 for 1.0.0. */
export const SHOWN_VERSION = `v${version.split(".").slice(0, 2).join(".")}`;
