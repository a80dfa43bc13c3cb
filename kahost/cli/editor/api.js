// Calls of the server's API. The token came with the page's address; every
// call carries it in a header, never in a cookie or the address.
const token = new URLSearchParams(window.location.search).get('token') || '';

function headers(extra = {}) {
  return { 'X-Kahost-Token': token, ...extra };
}

async function failureText(response) {
  try {
    const body = await response.json();
    return body.error || response.statusText;
  } catch {
    return `${response.status} ${response.statusText}`;
  }
}

export async function getJson(path) {
  const response = await fetch(path, { headers: headers(), cache: 'no-store' });
  if (!response.ok) throw new Error(await failureText(response));
  return response.json();
}

export async function getBytes(path) {
  const response = await fetch(path, { headers: headers(), cache: 'no-store' });
  if (!response.ok) throw new Error(await failureText(response));
  return response.arrayBuffer();
}

// POSTs `body` as JSON; the answer as JSON, or as a Blob when `asBlob`.
export async function post(path, body, asBlob = false) {
  const response = await fetch(path, {
    method: 'POST',
    headers: headers({ 'Content-Type': 'application/json' }),
    body: JSON.stringify(body),
    cache: 'no-store',
  });
  if (!response.ok) throw new Error(await failureText(response));
  return asBlob ? response.blob() : response.json();
}

export function decodeBase64(text) {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let k = 0; k < binary.length; ++k) bytes[k] = binary.charCodeAt(k);
  return bytes;
}
