import { errorText, invoke } from "./index";

// fetch through the backend's HTTP plugin: the page itself has no network.
// Answers a standard Response whose body is streamed chunk by chunk.

export interface ClientOptions {
  // Milliseconds allowed for the connection to be made.
  connectTimeout?: number;
}

interface ResponseHead {
  status: number;
  statusText: string;
  url: string;
  headers: [string, string][];
  hasBody: boolean;
  rid: number;
}

interface BodyChunk {
  data: string;
  done: boolean;
}

const CANCELLED = "Request cancelled";

const toError = (error: unknown): Error => (error instanceof Error ? error : new Error(errorText(error)));

export const toBase64 = (bytes: Uint8Array): string => {
  let text = "";
  for (let i = 0; i < bytes.length; i += 0x8000) {
    text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(text);
};

export const fromBase64 = (text: string): Uint8Array => {
  const raw = atob(text);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
  return bytes;
};

export async function fetch(input: URL | Request | string, init?: RequestInit & ClientOptions): Promise<Response> {
  const signal = init?.signal ?? (input instanceof Request ? input.signal : undefined);
  if (signal?.aborted) throw new Error(CANCELLED);

  const { connectTimeout, signal: _signal, ...requestInit } = init ?? {};
  // Request works out the implied headers (such as a text body's content type).
  const request = new Request(input, requestInit);
  const headers: [string, string][] = [];
  request.headers.forEach((value, name) => headers.push([name, value]));
  const bytes = request.body ? new Uint8Array(await request.arrayBuffer()) : null;
  if (signal?.aborted) throw new Error(CANCELLED);

  let rid: number;
  try {
    rid = await invoke<number>("plugin:http|fetch", {
      method: request.method,
      url: request.url,
      headers,
      body: bytes && bytes.length > 0 ? toBase64(bytes) : null,
      connectTimeout: connectTimeout ?? null,
    });
  } catch (error) {
    throw toError(error);
  }

  const cancel = () => {
    invoke("plugin:http|fetch_cancel", { rid }).catch(() => {});
  };
  signal?.addEventListener("abort", cancel, { once: true });
  if (signal?.aborted) cancel();

  let head: ResponseHead;
  try {
    head = await invoke<ResponseHead>("plugin:http|fetch_send", { rid });
  } catch (error) {
    signal?.removeEventListener("abort", cancel);
    throw toError(error);
  }

  let body: ReadableStream<Uint8Array> | null = null;
  if (head.hasBody) {
    body = new ReadableStream<Uint8Array>({
      async pull(controller) {
        try {
          for (;;) {
            const chunk = await invoke<BodyChunk>("plugin:http|fetch_read_body", { rid });
            if (chunk.done) {
              signal?.removeEventListener("abort", cancel);
              controller.close();
              return;
            }
            if (chunk.data) {
              controller.enqueue(fromBase64(chunk.data));
              return;
            }
          }
        } catch (error) {
          signal?.removeEventListener("abort", cancel);
          controller.error(toError(error));
        }
      },
      cancel() {
        signal?.removeEventListener("abort", cancel);
        cancel();
      },
    });
  } else {
    signal?.removeEventListener("abort", cancel);
  }

  const responseHeaders = new Headers();
  for (const [name, value] of head.headers) {
    try {
      responseHeaders.append(name, value);
    } catch {
      // A header the page cannot represent is left out.
    }
  }
  // Response accepts only 200 to 599; interim statuses keep their number below.
  const representable = head.status >= 200 && head.status <= 599;
  const response = new Response(body, {
    status: representable ? head.status : 200,
    statusText: head.statusText,
    headers: responseHeaders,
  });
  Object.defineProperty(response, "url", { value: head.url });
  if (!representable) Object.defineProperty(response, "status", { value: head.status });
  return response;
}
