// The curve in the command line's words: a points: form written from the
// drawn points, the Curve field's text (one curve, or one -c per channel),
// and the kahost map line that applies it.

export const LEVELS = 255;

// Shortest text of a number, at most six decimals.
export function numberText(value) {
  return String(Number(value.toFixed(6)));
}

export function pointsText(points) {
  return 'points:' + points.map((p) => `${numberText(p.x)},${numberText(p.y)}`).join('/');
}

// The points of a `points:X,Y/...` text (without :N), or null.
export function parsePoints(text) {
  const match = /^points:([^:]*)$/.exec(text.trim());
  if (!match) return null;
  const points = [];
  for (const pair of match[1].split('/')) {
    const xy = pair.split(',');
    if (xy.length !== 2) return null;
    const x = Number(xy[0]);
    const y = Number(xy[1]);
    if (!Number.isFinite(x) || !Number.isFinite(y) || xy[0].trim() === '' || xy[1].trim() === '') return null;
    points.push({ x, y });
  }
  for (let k = 1; k < points.length; ++k) if (!(points[k].x > points[k - 1].x)) return null;
  if (points.length < 2 || points.some((p) => p.x < 0 || p.x > 1 || p.y < 0 || p.y > 1)) return null;
  return points;
}

// A word as a POSIX shell reads it back: quoted when it holds anything
// the shell would act on.
export function shellWord(word) {
  if (/^[A-Za-z0-9_.,:/%+=@^-]+$/.test(word)) return word;
  return "'" + word.replace(/'/g, "'\\''") + "'";
}

// Words of a text as a POSIX shell splits them: quotes and backslashes.
export function shellWords(text) {
  const words = [];
  let word = null;
  for (let k = 0; k < text.length; ++k) {
    const c = text[k];
    if (c === "'") {
      const end = text.indexOf("'", k + 1);
      if (end < 0) throw new Error('a quote is not closed');
      word = (word ?? '') + text.slice(k + 1, end);
      k = end;
    } else if (c === '"') {
      let part = '';
      for (++k; k < text.length && text[k] !== '"'; ++k) {
        if (text[k] === '\\' && k + 1 < text.length && '"\\$`'.includes(text[k + 1])) ++k;
        part += text[k];
      }
      if (k >= text.length) throw new Error('a quote is not closed');
      word = (word ?? '') + part;
    } else if (c === '\\' && k + 1 < text.length) {
      word = (word ?? '') + text[++k];
    } else if (/\s/.test(c)) {
      if (word !== null) words.push(word);
      word = null;
    } else {
      word = (word ?? '') + c;
    }
  }
  if (word !== null) words.push(word);
  return words;
}

// What the Curve field shows for the curves given (one per -c).
export function fieldText(curves) {
  return curves.length === 1 ? curves[0] : curves.map((c) => '-c ' + shellWord(c)).join(' ');
}

// The curves the Curve field's text gives: one curve as written, or the
// words after each -c (--curve, -cCURVE and --curve=CURVE as well).
export function parseField(text) {
  const trimmed = text.trim();
  if (trimmed === '') throw new Error('no curve given');
  if (!/^(-c|--curve)/.test(trimmed)) {
    const words = shellWords(trimmed);
    return words.length === 1 ? words : [trimmed];
  }
  const words = shellWords(trimmed);
  const curves = [];
  for (let k = 0; k < words.length; ++k) {
    const word = words[k];
    if (word === '-c' || word === '--curve') {
      if (k + 1 >= words.length) throw new Error(`${word} needs a CURVE after it`);
      curves.push(words[++k]);
    } else if (word.startsWith('--curve=')) {
      curves.push(word.slice(8));
    } else if (word.startsWith('-c')) {
      curves.push(word.slice(2));
    } else {
      throw new Error(`'${word}': give each curve after -c`);
    }
  }
  return curves;
}

export function mapLine(curves, session) {
  const words = ['kahost', 'map'];
  for (const curve of curves) words.push('-c', shellWord(curve));
  if (session.bits) words.push('--bits', String(session.bits));
  words.push('-o', shellWord(session.output || 'OUTPUT'));
  if (session.image.startsWith('-')) words.push('--');
  words.push(shellWord(session.image));
  return words.join(' ');
}
