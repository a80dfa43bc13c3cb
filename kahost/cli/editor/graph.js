// The curve over the histogram, in SVG: the curves drawn from the samples
// the server computed (never a spline of the page's own), the control
// points of the curve being edited, and the gestures that move them.
import { LEVELS } from './curve_text.js';

const SVG = 'http://www.w3.org/2000/svg';
const SIZE = 256;
// How far out of the graph a dragged point goes before it is removed.
const OUTSIDE = 0.06;
const GRAB = 8;  // in graph units, of 256

export const CHANNEL_COLOURS = ['#ff5555', '#55dd55', '#5599ff'];

function element(name, attributes) {
  const node = document.createElementNS(SVG, name);
  for (const [key, value] of Object.entries(attributes)) node.setAttribute(key, value);
  return node;
}

function level(v) {
  return Math.round(Math.min(1, Math.max(0, v)) * LEVELS) / LEVELS;
}

export function pathOf(xs, ys) {
  let d = '';
  for (let k = 0; k < xs.length; ++k)
    d += `${k === 0 ? 'M' : 'L'}${(xs[k] * SIZE).toFixed(3)} ${((1 - ys[k]) * SIZE).toFixed(3)}`;
  return d;
}

export class CurveGraph {
  // `edit` hands the points being edited over: edit(points, done), done at
  // the end of a gesture; `pointsToEdit()` gives the points to edit (made
  // from the drawn curve when it has none), or null when none may be.
  constructor(svg, { pointsToEdit, edit, select }) {
    this.svg = svg;
    this.pointsToEdit = pointsToEdit;
    this.edit = edit;
    this.select = select;
    this.points = null;
    this.selected = -1;
    this.drag = null;
    svg.addEventListener('pointerdown', (e) => this.down(e));
    svg.addEventListener('pointermove', (e) => this.move(e));
    svg.addEventListener('pointerup', (e) => this.up(e));
    svg.addEventListener('pointercancel', (e) => this.up(e));
    svg.addEventListener('keydown', (e) => this.key(e));
  }

  // Graph coordinates in [0, 1] of a pointer event.
  at(event) {
    const box = this.svg.getBoundingClientRect();
    return { x: (event.clientX - box.left) / box.width, y: 1 - (event.clientY - box.top) / box.height };
  }

  // Draws everything: `drawn` the channels' samples [{x, y, colour,
  // current, channel}], `histograms` [{counts, colour}], `points` the
  // editable points or null.
  render({ drawn, histograms, logHistogram, points, selected, marker }) {
    if (!this.drag) {
      this.points = points;
      this.selected = selected;
    }
    const svg = this.svg;
    svg.replaceChildren();
    let grid = '';
    for (let k = 1; k < 4; ++k) grid += `M${k * SIZE / 4} 0V${SIZE}M0 ${k * SIZE / 4}H${SIZE}`;
    svg.append(element('path', { class: 'grid', d: grid + `M0 ${SIZE}L${SIZE} 0` }));
    for (const histogram of histograms) {
      const counts = histogram.counts.map((n) => (logHistogram ? Math.log1p(n) : n));
      const top = Math.max(1, ...counts);
      let d = `M0 ${SIZE}`;
      counts.forEach((n, k) => {
        const h = (n / top) * SIZE * 0.9;
        d += `L${k} ${SIZE - h}L${k + 1} ${SIZE - h}`;
      });
      d += `L${SIZE} ${SIZE}Z`;
      svg.append(element('path', { class: 'histogram', d, fill: histogram.colour }));
    }
    for (const curve of drawn) {
      svg.append(element('path', {
        class: 'curve' + (curve.current ? ' current' : ' faint'),
        'data-channel': String(curve.channel),
        stroke: curve.colour,
        d: pathOf(curve.x, curve.y),
      }));
    }
    if (marker !== null && marker !== undefined)
      for (const x of marker)
        svg.append(element('path', { class: 'marker', d: `M${x * SIZE} 0V${SIZE}` }));
    const shown = this.drag ? this.drag.points : this.points;
    if (shown) {
      shown.forEach((p, k) => {
        if (this.drag && this.drag.index === k && this.drag.outside) return;
        svg.append(element('circle', {
          class: 'point' + (k === this.selectedIndex() ? ' selected' : ''),
          'data-index': String(k),
          cx: p.x * SIZE, cy: (1 - p.y) * SIZE, r: 4,
        }));
      });
    }
  }

  selectedIndex() {
    return this.drag ? this.drag.index : this.selected;
  }

  nearest(points, at) {
    let best = -1;
    let distance = GRAB / SIZE;
    points.forEach((p, k) => {
      const d = Math.hypot(p.x - at.x, p.y - at.y);
      if (d <= distance) { best = k; distance = d; }
    });
    return best;
  }

  down(event) {
    if (event.button !== 0) return;
    const base = this.pointsToEdit();
    if (!base) return;
    event.preventDefault();
    this.svg.focus();
    const at = this.at(event);
    const points = base.map((p) => ({ ...p }));
    let index = this.nearest(points, at);
    if (index < 0) {
      const x = level(at.x);
      index = points.findIndex((p) => p.x >= x);
      if (index >= 0 && points[index].x === x) {
        points[index].y = level(at.y);
      } else {
        if (index < 0) index = points.length;
        points.splice(index, 0, { x, y: level(at.y) });
      }
    }
    this.svg.setPointerCapture(event.pointerId);
    this.drag = { index, points, outside: false, moved: base.length !== points.length || base[index].y !== points[index].y };
    this.selected = index;
    this.select(index, points);
    this.edit(points, false);
  }

  // Moves point `index` of `points` to `to`, kept between its neighbours
  // by a level at least.
  static place(points, index, to) {
    const low = index > 0 ? points[index - 1].x + 1 / LEVELS : 0;
    const high = index + 1 < points.length ? points[index + 1].x - 1 / LEVELS : 1;
    const x = Math.min(high, Math.max(low, level(to.x)));
    points[index] = { x: level(x), y: level(to.y) };
  }

  move(event) {
    const drag = this.drag;
    if (!drag) return;
    const at = this.at(event);
    const ends = drag.index === 0 || drag.index === drag.points.length - 1;
    drag.outside = !ends && (at.x < -OUTSIDE || at.x > 1 + OUTSIDE || at.y < -OUTSIDE || at.y > 1 + OUTSIDE);
    CurveGraph.place(drag.points, drag.index, at);
    drag.moved = true;
    this.edit(this.current(), false);
  }

  current() {
    const drag = this.drag;
    if (!drag.outside) return drag.points;
    return drag.points.filter((_, k) => k !== drag.index);
  }

  up(event) {
    const drag = this.drag;
    if (!drag) return;
    if (this.svg.hasPointerCapture(event.pointerId)) this.svg.releasePointerCapture(event.pointerId);
    const points = this.current();
    const selected = drag.outside ? -1 : drag.index;
    this.drag = null;
    this.points = points;
    this.selected = selected;
    this.select(selected, points);
    this.edit(points, true);
  }

  key(event) {
    const points = this.points;
    if (!points || this.drag) return;
    const k = this.selected;
    if (event.key === 'Tab') {
      const next = k + (event.shiftKey ? -1 : 1);
      if (next < 0 || next >= points.length) return;  // on to the next control
      event.preventDefault();
      this.selected = next;
      this.select(next, points);
      return;
    }
    if (k < 0 || k >= points.length) return;
    const step = (event.shiftKey ? 16 : 1) / LEVELS;
    const moves = { ArrowLeft: [-step, 0], ArrowRight: [step, 0], ArrowUp: [0, step], ArrowDown: [0, -step] };
    if (event.key in moves) {
      event.preventDefault();
      const [dx, dy] = moves[event.key];
      const moved = points.map((p) => ({ ...p }));
      CurveGraph.place(moved, k, { x: moved[k].x + dx, y: moved[k].y + dy });
      // The next key moves on from here, before the page is drawn again.
      this.points = moved;
      this.edit(moved, true);
    } else if ((event.key === 'Delete' || event.key === 'Backspace') && k > 0 && k < points.length - 1) {
      event.preventDefault();
      const left = points.filter((_, j) => j !== k);
      this.points = left;
      this.selected = -1;
      this.select(-1, left);
      this.edit(left, true);
    }
  }
}
