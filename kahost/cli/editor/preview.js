// The preview on a canvas. For uint8 and uint16 images it is repainted
// from the raw preview through one table per channel, the module's output
// for every level, so that a drag needs no pixels from the server; other
// images come mapped from the server.

export class Preview {
  constructor(canvas, session, bytes) {
    this.canvas = canvas;
    this.session = session;
    this.channels = session.channels;
    this.colours = session.colours;
    this.context = canvas.getContext('2d');
    this.tables = null;
    this.showBefore = false;
    this.split = null;  // the split's place in [0, 1], or null
    this.setSource(bytes, session.width, session.height);
  }

  // The pixels shown: the preview, or a region of the image at full size,
  // laid out alike. Repainted through the last tables, where there are.
  setSource(bytes, width, height) {
    this.width = width;
    this.height = height;
    this.canvas.width = width;
    this.canvas.height = height;
    this.image = this.context.createImageData(width, height);
    const count = width * height * this.channels;
    const buffer = bytes instanceof ArrayBuffer ? bytes : bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
    if (this.session.tables && this.session.class === 'uint16') this.raw = new Uint16Array(buffer.slice(0, count * 2));
    else this.raw = new Uint8Array(buffer.slice(0, count));
    this.before = this.displayLevels();
    this.after = this.before;
    this.paint();
  }

  // What the page shows of the preview unmapped, as the server shows its
  // mapped levels: 0 to 255, integers rounded to the nearest.
  displayLevels() {
    const s = this.session;
    if (!s.tables || s.class === 'uint8' && !s.bits) return this.raw;
    const top = s.bits ? 2 ** s.bits - 1 : s.class === 'uint8' ? 255 : 65535;
    const half = Math.floor(top / 2);
    const levels = new Uint8Array(this.raw.length);
    for (let k = 0; k < this.raw.length; ++k) levels[k] = Math.floor((Math.min(this.raw[k], top) * 255 + half) / top);
    return levels;
  }

  // The mapped preview, from tables (one per colour channel, the display
  // level of every level of the class) or as display levels.
  setMapped({ tables, pixels }) {
    if (pixels) {
      this.tables = null;
      this.after = pixels;
    } else {
      this.tables = tables;
    }
    this.paint();
  }

  // Writes every pixel once, as RGBA words, straight from the raw levels
  // through the tables: a drag's repaint is this loop alone.
  paint() {
    const words = new Uint32Array(this.image.data.buffer);
    const C = this.channels;
    const W = this.width;
    const raw = this.raw;
    const before = this.before;
    const gray = this.colours === 1;
    const splitAt = this.showBefore ? W : this.split === null ? 0 : Math.round(this.split * W);
    const tables = this.tables;
    const [t0, t1, t2] = tables ? (gray ? [tables[0], tables[0], tables[0]] : tables) : [];
    const g1 = gray ? 0 : 1;
    const g2 = gray ? 0 : 2;
    const after = this.after;
    for (let y = 0, i = 0; y < this.height; ++y) {
      let x = 0;
      for (; x < splitAt; ++x, ++i) {
        const k = i * C;
        words[i] = (0xff000000 | (before[k + g2] << 16) | (before[k + g1] << 8) | before[k]) >>> 0;
      }
      if (tables) {
        for (; x < W; ++x, ++i) {
          const k = i * C;
          words[i] = (0xff000000 | (t2[raw[k + g2]] << 16) | (t1[raw[k + g1]] << 8) | t0[raw[k]]) >>> 0;
        }
      } else {
        for (; x < W; ++x, ++i) {
          const k = i * C;
          words[i] = (0xff000000 | (after[k + g2] << 16) | (after[k + g1] << 8) | after[k]) >>> 0;
        }
      }
    }
    // Alpha is shown opaque: its values are kept by Apply, not mapped.
    this.context.putImageData(this.image, 0, 0);
    // For bench/edit_page: when the preview was last repainted.
    performance.mark('kahost-edit-painted');
  }

  // The unmapped values at a canvas position: per colour channel, on the
  // curve's [0, 1]; null outside.
  valuesAt(event) {
    const box = this.canvas.getBoundingClientRect();
    const x = Math.floor(((event.clientX - box.left) / box.width) * this.width);
    const y = Math.floor(((event.clientY - box.top) / box.height) * this.height);
    if (x < 0 || y < 0 || x >= this.width || y >= this.height) return null;
    const k = (y * this.width + x) * this.channels;
    const s = this.session;
    const top = !s.tables ? 255 : s.bits ? 2 ** s.bits - 1 : s.class === 'uint8' ? 255 : 65535;
    const values = [];
    for (let c = 0; c < this.colours; ++c) {
      const v = s.tables ? this.raw[k + c] : this.before[k + c];
      values.push(Math.min(1, v / top));
    }
    return values;
  }
}
