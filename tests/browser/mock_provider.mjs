// A model provider on 127.0.0.1 speaking the OpenAI-compatible wire format the service uses:
// POST /v1/chat/completions answered as a stream of `data:` events (content pieces, a finish
// marker, token usage, [DONE]) and GET /v1/models. Point the service at it with the endpoint
// `mock.endpoint` and any key. Each chat request is answered by a handler the test sets; every
// request is logged. It also plays the ChatGPT account server of the sign-in (the authorize page,
// which signs in at once and sends the browser back, and the token endpoint with an ID token):
// start the service with `signInEnv(mock)`.

import http from 'node:http';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export const SIGN_IN_EMAIL = 'me@example.com';
const SIGN_IN_CLIENT = 'app_reg_9';

function jwt(claims) {
  const part = (value) => Buffer.from(JSON.stringify(value)).toString('base64url');
  return `${part({ alg: 'none' })}.${part(claims)}.sig`;
}

// The environment that points the service's ChatGPT sign-in at the mock.
export function signInEnv(mock) {
  return {
    MURMEL_OPENAI_AUTH_BASE: mock.base,
    MURMEL_OPENAI_API_BASE: mock.base,
    MURMEL_OPENAI_CLIENT_ID: 'pre_registration_id',
    MURMEL_OPENAI_REG_PREFIX: 'app_reg',
  };
}

// The streamed answer of `pieces` (texts), `delayMs` apart, with the given usage. A piece that is
// a promise holds the stream until it settles.
export function completion(pieces, { delayMs = 0, usage = { prompt_tokens: 120, completion_tokens: 7 } } = {}) {
  return { pieces, delayMs, usage };
}

// The user message of a chat request body (the last message's content), or ''.
export function userMessage(request) {
  const messages = request.json?.messages;
  return Array.isArray(messages) && messages.length > 0 ? String(messages.at(-1).content ?? '') : '';
}

// Starts the mock. `chat(request)` answers each chat request with one of:
//   completion(pieces, options)            a streamed answer;
//   { status, json }                       a plain JSON answer (for errors);
//   { hold: true, pieces? }                sends the pieces, then keeps the stream open until the
//                                          service hangs up (a cancelled call) or close().
// `models` is the list GET /v1/models returns.
export async function startMockProvider({
  chat = () => completion(['안녕하세요']),
  models = [{ id: 'gpt-mock-1' }, { id: 'gpt-mock-2' }],
} = {}) {
  const requests = [];
  const open = new Set();
  let handler = chat;
  let base = '';
  // The sign-in attempt's nonce, which its ID token must carry.
  let nonce = '';

  const server = http.createServer((req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (chunk) => { body += chunk; });
    req.on('end', async () => {
      let json = null;
      try {
        json = body ? JSON.parse(body) : null;
      } catch {
        json = null;
      }
      const path = req.url.split('?')[0];
      const request = { method: req.method, path, url: req.url, headers: req.headers, body, json };
      requests.push(request);
      try {
        if (req.method === 'GET' && path === '/v1/models') {
          send(res, 200, { object: 'list', data: models });
        } else if (req.method === 'POST' && path === '/v1/chat/completions') {
          await stream(res, await handler(request));
        } else if (req.method === 'GET' && path === '/api/accounts/authorize') {
          const url = new URL(req.url, base);
          nonce = url.searchParams.get('nonce') ?? '';
          const back = new URL(url.searchParams.get('redirect_uri'));
          back.searchParams.set('state', url.searchParams.get('state') ?? '');
          back.searchParams.set('code', 'code-1');
          back.searchParams.set('client_id', SIGN_IN_CLIENT);
          res.writeHead(302, { Location: back.toString() });
          res.end();
        } else if (req.method === 'POST' && path === '/api/accounts/oauth/token') {
          send(res, 200, {
            access_token: 'chatgpt-access',
            refresh_token: 'chatgpt-refresh',
            expires_in: 3600,
            id_token: jwt({
              iss: base, aud: SIGN_IN_CLIENT, sub: 'acct-1', email: SIGN_IN_EMAIL, exp: 9999999999, nonce,
            }),
          });
        } else {
          send(res, 404, { error: { message: 'not found' } });
        }
      } catch (error) {
        if (!res.headersSent) send(res, 500, { error: { message: String(error) } });
        else res.destroy();
      }
    });
  });
  server.on('connection', (socket) => {
    open.add(socket);
    socket.on('close', () => open.delete(socket));
  });

  function send(res, status, json) {
    res.writeHead(status, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(json));
  }

  function event(res, value) {
    res.write(`data: ${typeof value === 'string' ? value : JSON.stringify(value)}\n\n`);
  }

  async function stream(res, answer) {
    if (answer.status !== undefined) {
      send(res, answer.status, answer.json ?? {});
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
    let gone = false;
    res.on('close', () => { gone = true; });
    for (const piece of answer.pieces ?? []) {
      if (piece instanceof Promise) {
        await piece;
        continue;
      }
      if (answer.delayMs) await sleep(answer.delayMs);
      if (gone) return;
      event(res, { choices: [{ index: 0, delta: { content: piece } }] });
    }
    if (answer.hold) {
      // Until the caller gives up; close() ends it too.
      await new Promise((resolve) => res.on('close', resolve));
      return;
    }
    event(res, { choices: [{ index: 0, delta: {}, finish_reason: 'stop' }] });
    event(res, { choices: [], usage: answer.usage ?? { prompt_tokens: 0, completion_tokens: 0 } });
    event(res, '[DONE]');
    res.end();
  }

  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  base = `http://127.0.0.1:${server.address().port}`;
  return {
    base,
    endpoint: `${base}/v1`,
    requests,
    // The chat requests received so far.
    chats: () => requests.filter((r) => r.path === '/v1/chat/completions'),
    onChat(next) { handler = next; },
    close() {
      for (const socket of open) socket.destroy();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}
