import { vi } from "vitest";

export interface Call {
  method: string;
  path: string;
  url: string;
  init?: RequestInit;
}

export type Reply = Response | Promise<Response> | Error;
export type Handler = (call: Call) => Reply;

export function json(body: unknown, status = 200): Response {
  return new Response(JSON.stringify(body), { status, headers: { "content-type": "text/plain; charset=utf-8" } });
}

export function text(body: string, status = 200): Response {
  return new Response(body, { status });
}

/** A stand-in for the service: each request goes to `handler`, and every call is recorded. */
export function fakeService(handler: Handler) {
  const calls: Call[] = [];
  const fetch = vi.fn(async (input: string | URL | Request, init?: RequestInit) => {
    const url = String(input);
    const call = { method: init?.method ?? "GET", path: new URL(url).pathname, url, init };
    calls.push(call);
    const reply = handler(call);
    if (reply instanceof Error) throw reply;
    return reply;
  });
  vi.stubGlobal("fetch", fetch);
  return { calls, fetch };
}

export function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

export function formFields(call: Call): [string, string][] {
  const body = call.init?.body;
  if (!(body instanceof FormData)) throw new Error(`${call.path} was not sent as a form`);
  return [...body.entries()].map(([k, v]) => [k, typeof v === "string" ? v : `file:${(v as File).name}`]);
}
