// The editor page: the curve's state (one curve for every channel, or one
// per channel), its history, and the controls around the graph and preview.
import { decodeBase64, getBytes, getJson, post } from './api.js';
import { LEVELS, fieldText, mapLine, parseField, parsePoints, pointsText } from './curve_text.js';
import { CHANNEL_COLOURS, CurveGraph } from './graph.js';
import { Preview } from './preview.js';

const $ = (id) => document.getElementById(id);
const IDENTITY = [{ x: 0, y: 0 }, { x: 1, y: 1 }];

let session = null;
let preview = null;
let graph = null;
// The curves as the command line takes them: one for every channel, or
// one per channel. Each has its text and, when it is a points curve, its
// points.
let state = { curves: [{ text: pointsText(IDENTITY), points: IDENTITY }] };
let views = null;     // the server's samples and tables of the curves shown
let columns = [1];    // curves each text gives
let tab = -1;         // -1: all channels; else a channel
let selected = -1;
let undoStack = [];
let redoStack = [];
let gestureBase = null;
let marker = null;
let previewBytes = null;
// The 1:1 view: the region shown, and the image pixel it is centred on.
let region = null;
let centre = null;

const clone = (s) => JSON.parse(JSON.stringify(s));
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
const texts = (s = state) => s.curves.map((c) => c.text);
const curveOf = (text) => ({ text, points: parsePoints(text) });

function status(text) {
  $('status').textContent = text;
}

// Evaluations in flight: the newest answer wins, and at most one waits.
let asked = 0;
let shown = 0;
let inFlight = false;
let waiting = null;

async function evaluate(curves, onError) {
  if (inFlight) {
    waiting = { curves, onError };
    return;
  }
  inFlight = true;
  const number = ++asked;
  try {
    const answer = await post('/api/curves', { curves });
    if (number > shown) {
      shown = number;
      views = answer.channels;
      columns = answer.columns;
      $('curve-error').textContent = '';
      if (!answer.pixels) preview.setMapped({ tables: views.map((v) => decodeBase64(v.table)) });
      else if (region) showRegion();
      else preview.setMapped({ pixels: decodeBase64(answer.pixels) });
      render();
      document.body.dataset.shown = JSON.stringify(curves);
    }
  } catch (error) {
    (onError || showError)(error.message);
  } finally {
    inFlight = false;
    if (waiting) {
      const next = waiting;
      waiting = null;
      evaluate(next.curves, next.onError);
    }
  }
}

function showError(text) {
  $('curve-error').textContent = text;
}

// The curve slot a tab edits, or -1 when none may be edited there.
function slotOfTab() {
  if (state.curves.length === 1) return tab < 0 || session.colours === 1 ? 0 : -2;
  return tab < 0 ? -1 : tab;
}

// Points made from a drawn curve that has none (gamma:0.5, a curve file):
// nine, on its samples.
function pointsFromView(view) {
  const points = [];
  for (let k = 0; k <= 8; ++k) {
    const x = Math.round((k / 8) * LEVELS) / LEVELS;
    let j = 0;
    while (j + 1 < view.x.length && Math.abs(view.x[j + 1] - x) <= Math.abs(view.x[j] - x)) ++j;
    points.push({ x, y: Math.round(Math.min(1, Math.max(0, view.y[j])) * LEVELS) / LEVELS });
  }
  return points;
}

// One curve per channel, from the one for all, so that a channel tab
// edits its own.
function splitChannels() {
  const all = state.curves[0];
  const each = [];
  for (let c = 0; c < session.colours; ++c) {
    if (columns[0] === 1) each.push({ ...clone(all) });
    else {
      const points = pointsFromView(views[c]);
      each.push({ text: pointsText(points), points });
    }
  }
  state = { curves: each };
}

// The points a gesture starts from, or null where this tab edits nothing.
function pointsToEdit() {
  let slot = slotOfTab();
  if (slot === -1) return null;
  gestureBase = clone(state);
  if (slot === -2) {
    splitChannels();
    slot = tab;
  }
  const curve = state.curves[slot];
  if (!curve.points) curve.points = pointsFromView(views[state.curves.length === 1 ? 0 : slot]);
  return curve.points;
}

function editPoints(points, done) {
  let slot = slotOfTab();
  if (slot === -1) return;
  if (slot === -2) {
    splitChannels();
    slot = tab;
  }
  const curve = state.curves[slot];
  curve.points = points.map((p) => ({ ...p }));
  curve.text = pointsText(curve.points);
  if (done) {
    if (gestureBase && !same(gestureBase, state)) {
      undoStack.push(gestureBase);
      redoStack = [];
    }
    gestureBase = null;
  }
  showText();
  evaluate(texts());
}

// Replaces the whole state as one step of the history.
function commit(next) {
  if (same(next, state)) return;
  undoStack.push(clone(state));
  redoStack = [];
  state = next;
  afterChange();
}

function afterChange() {
  selected = -1;
  showText();
  evaluate(texts());
}

function showText() {
  if (document.activeElement !== $('curve-text')) $('curve-text').value = fieldText(texts());
  $('map-line').value = mapLine(texts(), session);
  $('undo').disabled = undoStack.length === 0;
  $('redo').disabled = redoStack.length === 0;
}

function undo() {
  if (!undoStack.length) return;
  redoStack.push(clone(state));
  state = undoStack.pop();
  afterChange();
}

function redo() {
  if (!redoStack.length) return;
  undoStack.push(clone(state));
  state = redoStack.pop();
  afterChange();
}

function channelName(c) {
  if (session.colours === 1) return 'Gray';
  if (session.colours === 3) return ['Red', 'Green', 'Blue'][c];
  return `Channel ${c + 1}`;
}

function channelColour(c) {
  return session.colours === 3 ? CHANNEL_COLOURS[c] : '#dddddd';
}

function render() {
  if (!views) return;
  const drawn = views.map((view, c) => ({
    x: view.x, y: view.y, channel: c,
    colour: channelColour(c),
    current: tab < 0 || tab === c,
  }));
  // The current channel's curve is drawn last, over the faint ones.
  drawn.sort((a, b) => Number(a.current) - Number(b.current));
  const histograms = [];
  if (tab < 0) {
    const sum = session.histogram[0].map((_, k) => session.histogram.reduce((s, h) => s + h[k], 0));
    histograms.push({ counts: sum, colour: '#bbbbbb' });
  } else {
    histograms.push({ counts: session.histogram[tab], colour: channelColour(tab) });
  }
  const slot = slotOfTab();
  const points = slot >= 0 ? state.curves[slot].points : slot === -2 && columns[0] === 1 ? state.curves[0].points : null;
  graph.render({ drawn, histograms, logHistogram: $('log-histogram').checked, points, selected, marker });
  const note = $('graph-note');
  note.hidden = slot !== -1;
  note.textContent = 'Each channel has its own curve: edit them on their tabs, or copy one to the others.';
  showPoint(points);
}

function showPoint(points) {
  const input = $('point-input');
  const output = $('point-output');
  const p = points && selected >= 0 && selected < points.length ? points[selected] : null;
  input.disabled = output.disabled = !p;
  if (document.activeElement !== input) input.value = p ? String(Math.round(p.x * LEVELS * 100) / 100) : '';
  if (document.activeElement !== output) output.value = p ? String(Math.round(p.y * LEVELS * 100) / 100) : '';
}

function makeTabs() {
  const tabs = $('tabs');
  const names = ['All'];
  if (session.colours > 1) for (let c = 0; c < session.colours; ++c) names.push(channelName(c));
  names.forEach((name, k) => {
    const button = document.createElement('button');
    button.type = 'button';
    button.setAttribute('role', 'tab');
    button.textContent = name;
    button.setAttribute('aria-label', name);
    button.setAttribute('aria-selected', String(k === 0));
    button.addEventListener('click', () => {
      tab = k - 1;
      selected = -1;
      for (const other of tabs.children) other.setAttribute('aria-selected', String(other === button));
      render();
    });
    tabs.append(button);
  });
}

function numericField(id, axis) {
  $(id).addEventListener('change', () => {
    let slot = slotOfTab();
    if (slot === -1 || selected < 0 || $(id).value.trim() === '') return;
    const value = Number($(id).value);
    if (!Number.isFinite(value)) return;
    const base = clone(state);
    if (slot === -2) {
      splitChannels();
      slot = tab;
    }
    const curve = state.curves[slot];
    const points = (curve.points || pointsFromView(views[slot])).map((p) => ({ ...p }));
    if (selected >= points.length) {
      state = base;
      return;
    }
    const to = { ...points[selected] };
    to[axis] = value / LEVELS;
    CurveGraph.place(points, selected, to);
    state.curves[slot] = { text: pointsText(points), points };
    const next = state;
    state = base;
    const keep = selected;
    commit(next);
    selected = keep;
  });
}

function resetCurves() {
  const slot = slotOfTab();
  const next = clone(state);
  if (tab < 0) next.curves = [{ text: pointsText(IDENTITY), points: clone(IDENTITY) }];
  else {
    if (slot === -2) {
      const saved = state;
      splitChannels();
      next.curves = clone(state.curves);
      state = saved;
    }
    next.curves[tab] = { text: pointsText(IDENTITY), points: clone(IDENTITY) };
  }
  commit(next);
}

function copyChannel() {
  if (tab < 0 || state.curves.length === 1) return;
  commit({ curves: [clone(state.curves[tab])] });
}

function takeField() {
  let curves;
  try {
    curves = parseField($('curve-text').value);
  } catch (error) {
    showError(error.message);
    return;
  }
  // Checked by the server's parser before it replaces the drawn curve.
  post('/api/curves', { curves }).then(() => {
    $('curve-text').blur();
    commit({ curves: curves.map(curveOf) });
  }, (error) => showError(error.message));
}

async function download(format) {
  try {
    const blob = await post('/api/download', { curves: texts(), format }, true);
    const link = document.createElement('a');
    link.href = URL.createObjectURL(blob);
    link.download = `curve.${format}`;
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(link.href), 10000);
    status(`curve.${format} downloaded`);
  } catch (error) {
    status(error.message);
  }
}

async function apply() {
  status('applying…');
  try {
    const answer = await post('/api/apply', { curves: texts() });
    status(answer.message);
  } catch (error) {
    status(error.message);
  }
}

async function quit() {
  try {
    const answer = await post('/api/quit', {});
    status(answer.message + ': this tab may be closed');
  } catch (error) {
    status(error.message);
  }
  for (const control of document.querySelectorAll('button, input')) control.disabled = true;
}

// The image pixel under a pointer on the canvas.
function imagePixelAt(event) {
  const box = $('preview').getBoundingClientRect();
  const x = ((event.clientX - box.left) / box.width) * preview.width;
  const y = ((event.clientY - box.top) / box.height) * preview.height;
  if (region) return { x: Math.floor(region.left + x), y: Math.floor(region.top + y) };
  return {
    x: Math.floor((x * session.imageWidth) / session.width),
    y: Math.floor((y * session.imageHeight) / session.height),
  };
}

// The region of the image around `centre`, at full size.
async function showRegion() {
  const at = centre || { x: Math.floor(session.imageWidth / 2), y: Math.floor(session.imageHeight / 2) };
  try {
    const answer = await post('/api/region', { x: at.x, y: at.y, curves: texts() });
    if (!$('actual-size').checked) return;
    region = answer;
    $('preview').dataset.region = `${answer.left},${answer.top}`;
    preview.setSource(decodeBase64(answer.pixels), answer.width, answer.height);
    if (answer.mapped) preview.setMapped({ pixels: decodeBase64(answer.mapped) });
    else preview.paint();
    fitPreview();
    status(`1:1: ${answer.width} x ${answer.height} pixels from ${answer.left}, ${answer.top}; click to move`);
  } catch (error) {
    status(error.message);
  }
}

function setActualSize() {
  const on = $('actual-size').checked;
  $('canvas-frame').classList.toggle('actual', on);
  if (on) {
    showRegion();
    return;
  }
  region = null;
  delete $('preview').dataset.region;
  preview.setSource(previewBytes, session.width, session.height);
  if (!session.tables) evaluate(texts());
  preview.paint();
  fitPreview();
}

// The preview as large as the window lets it be, its shape kept; at 1:1
// a canvas pixel is a screen pixel, in a frame that scrolls.
function fitPreview() {
  const canvas = $('preview');
  const frame = $('canvas-frame');
  if ($('actual-size').checked) {
    const ratio = window.devicePixelRatio || 1;
    canvas.style.width = `${preview.width / ratio}px`;
    canvas.style.height = `${preview.height / ratio}px`;
    frame.style.width = `${Math.min($('view').clientWidth, preview.width / ratio)}px`;
    return;
  }
  frame.style.width = '';
  const width = $('view').clientWidth;
  const height = Math.max(120, window.innerHeight - frame.getBoundingClientRect().top - 70);
  const scale = Math.min(width / preview.width, height / preview.height);
  canvas.style.width = `${Math.floor(preview.width * scale)}px`;
  canvas.style.height = `${Math.floor(preview.height * scale)}px`;
}

function setBefore(on) {
  preview.showBefore = on;
  $('before').setAttribute('aria-pressed', String(on));
  preview.paint();
}

function setSplit() {
  const on = $('split').checked;
  preview.split = on ? Number($('split-position').value) / 100 : null;
  const line = $('split-line');
  line.hidden = !on;
  line.style.left = `${Number($('split-position').value)}%`;
  preview.paint();
}

// The value under the pointer, on the curve; Ctrl+click adds a point there.
function pointerOnImage(event) {
  const values = preview.valuesAt(event);
  marker = values ? (tab < 0 ? values : [values[tab]]) : null;
  $('pixel-value').textContent = values ? values.map((v) => Math.round(v * LEVELS)).join(', ') : '';
  render();
}

function pickOnImage(event) {
  if (!event.ctrlKey) {
    if (region) {
      centre = imagePixelAt(event);
      showRegion();
    } else {
      centre = imagePixelAt(event);
    }
    return;
  }
  const values = preview.valuesAt(event);
  if (!values) return;
  const base = pointsToEdit();
  if (!base) return;
  const x = Math.round((tab < 0 ? Math.max(...values) : values[tab]) * LEVELS) / LEVELS;
  const view = views[tab < 0 ? 0 : tab];
  let j = 0;
  while (j + 1 < view.x.length && view.x[j + 1] <= x) ++j;
  const y = Math.round(Math.min(1, Math.max(0, view.y[j])) * LEVELS) / LEVELS;
  const points = base.filter((p) => p.x !== x);
  points.push({ x, y });
  points.sort((a, b) => a.x - b.x);
  selected = points.findIndex((p) => p.x === x);
  editPoints(points, true);
}

function keys(event) {
  const typing = event.target instanceof HTMLInputElement && event.target.type !== 'checkbox' && event.target.type !== 'range';
  const ctrl = event.ctrlKey || event.metaKey;
  if (ctrl && !typing && (event.key === 'z' || event.key === 'Z')) {
    event.preventDefault();
    if (event.shiftKey) redo(); else undo();
  } else if (ctrl && !typing && event.key === 'y') {
    event.preventDefault();
    redo();
  } else if (!typing && !ctrl && event.key === '\\') {
    event.preventDefault();
    setBefore(!preview.showBefore);
  }
}

async function start() {
  session = await getJson('/api/session');
  previewBytes = await getBytes('/api/preview');
  preview = new Preview($('preview'), session, previewBytes);
  $('image-name').textContent = session.image;
  document.title = `kahost edit ${session.image}`;
  state = { curves: session.curves.map(curveOf) };
  graph = new CurveGraph($('graph'), {
    pointsToEdit,
    edit: editPoints,
    select: (index, points) => {
      selected = index;
      showPoint(points);
    },
  });
  // A key's step in the graph is a gesture of its own.
  $('graph').addEventListener('keydown', () => {
    gestureBase = clone(state);
  }, true);
  makeTabs();
  if (session.applyRefusal) {
    $('apply').disabled = true;
    $('apply').title = session.applyRefusal;
    $('apply-note').textContent = session.applyRefusal;
  } else {
    $('apply-note').textContent = `Apply writes ${session.output}`;
  }
  $('copy-channel').disabled = session.colours === 1;
  numericField('point-input', 'x');
  numericField('point-output', 'y');
  $('undo').addEventListener('click', undo);
  $('redo').addEventListener('click', redo);
  $('reset').addEventListener('click', resetCurves);
  $('copy-channel').addEventListener('click', copyChannel);
  $('curve-text').addEventListener('keydown', (event) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      takeField();
    } else if (event.key === 'Escape') {
      $('curve-text').value = fieldText(texts());
      showError('');
      $('curve-text').blur();
    }
  });
  $('curve-text').addEventListener('blur', () => showText());
  $('log-histogram').addEventListener('change', render);
  $('before').addEventListener('click', () => setBefore(!preview.showBefore));
  $('split').addEventListener('change', setSplit);
  $('split-position').addEventListener('input', setSplit);
  $('actual-size').addEventListener('change', setActualSize);
  window.addEventListener('resize', fitPreview);
  fitPreview();
  $('preview').addEventListener('pointermove', pointerOnImage);
  $('preview').addEventListener('pointerleave', () => { marker = null; render(); });
  $('preview').addEventListener('click', pickOnImage);
  $('copy-line').addEventListener('click', async () => {
    try {
      await navigator.clipboard.writeText($('map-line').value);
      status('the kahost map line is copied');
    } catch {
      $('map-line').select();
      status('select the line and copy it');
    }
  });
  for (const format of ['cube', 'csv', 'npy']) $(`download-${format}`).addEventListener('click', () => download(format));
  $('apply').addEventListener('click', apply);
  $('quit').addEventListener('click', quit);
  document.addEventListener('keydown', keys);
  showText();
  await evaluate(texts());
  document.body.dataset.ready = 'true';
}

start().catch((error) => status(error.message));
