// The one way the page reaches the local media service.
import { serviceRefusal } from "./host";
import { SERVICE_BASE_URL } from "./settings";

/** The service's own reason for not serving: nothing was sent, and no restart of the page helps. */
export class ServiceUnavailable extends Error {}

/** What to show for a failure thrown in a flow: the service's reason, else the flow's own text. */
export function flowFailure(error: unknown, fallback: string): string {
  return error instanceof ServiceUnavailable ? error.message : fallback;
}

/** A request to the service, sent only once the host (if any) has said that the port is its service's. */
export async function send(path: string, init?: RequestInit): Promise<Response> {
  const refusal = await serviceRefusal();
  if (refusal !== undefined) throw new ServiceUnavailable(refusal);
  return fetch(`${SERVICE_BASE_URL}${path}`, init);
}
