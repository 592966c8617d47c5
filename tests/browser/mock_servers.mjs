// A stand-in for the AI provider and the ChatGPT sign-in server on 127.0.0.1, speaking their wire
// formats: OpenAI-compatible chat completions streamed as server-sent events (with usage and the
// finish marker), the model list, and the sign-in's authorize redirect and token endpoint.

import http from 'node:http';

function jwt(claims) {
  const part = (value) => Buffer.from(JSON.stringify(value)).toString('base64url');
  return `${part({ alg: 'none' })}.${part(claims)}.sig`;
}

function readBody(request) {
  return new Promise((resolve) => {
    let text = '';
    request.setEncoding('utf8');
    request.on('data', (chunk) => { text += chunk; });
    request.on('end', () => resolve(text));
  });
}

// Streams `pieces` as chat completion deltas, `delayMs` apart, then the finish marker, the usage
// and [DONE]; a piece that is a promise holds the stream until it settles. Resolves when the
// stream has ended (or the client went away).
export async function streamCompletion(response, pieces, { delayMs = 0 } = {}) {
  response.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
  const send = (data) => response.write(`data: ${typeof data === 'string' ? data : JSON.stringify(data)}\n\n`);
  for (const piece of pieces) {
    if (piece instanceof Promise) {
      await piece;
      continue;
    }
    if (response.destroyed) return;
    send({ choices: [{ delta: { content: piece } }] });
    if (delayMs) await new Promise((resolve) => setTimeout(resolve, delayMs));
  }
  if (response.destroyed) return;
  send({ choices: [{ delta: {}, finish_reason: 'stop' }] });
  send({ choices: [], usage: { prompt_tokens: 1234, completion_tokens: 56 } });
  send('[DONE]');
  response.end();
}

// Starts the mock. `mock.chat` answers POST /v1/chat/completions: (body, response) => Promise;
// by default it streams "OK". `mock.requests` lists every request as {method, path, headers, body}.
export async function startMock() {
  const mock = {
    requests: [],
    nonce: '',
    chat: (body, response) => streamCompletion(response, ['OK']),
    chatRequests() {
      return this.requests.filter((r) => r.path.endsWith('/chat/completions'));
    },
  };
  const server = http.createServer(async (request, response) => {
    const body = await readBody(request);
    const url = new URL(request.url, 'http://127.0.0.1');
    mock.requests.push({ method: request.method, path: url.pathname, headers: request.headers, body });
    try {
      if (url.pathname === '/v1/chat/completions') {
        await mock.chat(JSON.parse(body), response);
      } else if (url.pathname === '/v1/models') {
        response.writeHead(200, { 'Content-Type': 'application/json' });
        response.end(JSON.stringify({ data: [{ id: 'gpt-5-mini' }, { id: 'gpt-4.1' }] }));
      } else if (url.pathname === '/api/accounts/authorize') {
        // The account's page: signs in at once and sends the browser back to the callback.
        mock.nonce = url.searchParams.get('nonce') ?? '';
        const back = new URL(url.searchParams.get('redirect_uri'));
        back.searchParams.set('state', url.searchParams.get('state') ?? '');
        back.searchParams.set('code', 'code-1');
        back.searchParams.set('client_id', 'app_reg_9');
        response.writeHead(302, { Location: back.toString() });
        response.end();
      } else if (url.pathname === '/api/accounts/oauth/token') {
        response.writeHead(200, { 'Content-Type': 'application/json' });
        response.end(JSON.stringify({
          access_token: 'chatgpt-access',
          refresh_token: 'chatgpt-refresh',
          expires_in: 3600,
          id_token: jwt({
            iss: mock.base, aud: 'app_reg_9', sub: 'acct-1', email: 'me@example.com',
            exp: 9999999999, nonce: mock.nonce,
          }),
        }));
      } else {
        response.writeHead(404, { 'Content-Type': 'application/json' });
        response.end('{}');
      }
    } catch (error) {
      if (!response.headersSent) response.writeHead(500);
      response.end(String(error));
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  mock.base = `http://127.0.0.1:${server.address().port}`;
  mock.close = () => new Promise((resolve) => {
    server.closeAllConnections();
    server.close(resolve);
  });
  return mock;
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
