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
    if (this.tables) this.setMapped({ tables: this.tables });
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

  // The mapped preview, from tables (one per colour channel) or pixels.
  setMapped({ tables, pixels }) {
    if (pixels) {
      this.after = pixels;
    } else {
      this.tables = tables;
      const raw = this.raw;
      const after = new Uint8Array(raw.length);
      const C = this.channels;
      for (let c = 0; c < C; ++c) {
        const table = c < this.colours ? tables[c] : null;
        if (table) for (let k = c; k < raw.length; k += C) after[k] = table[raw[k]];
        else for (let k = c; k < raw.length; k += C) after[k] = this.before[k];
      }
      this.after = after;
    }
    this.paint();
  }

  paint() {
    const data = this.image.data;
    const C = this.channels;
    const gray = this.colours === 1;
    const splitAt = this.split === null ? -1 : Math.round(this.split * this.width);
    for (let y = 0, k = 0, o = 0; y < this.height; ++y) {
      for (let x = 0; x < this.width; ++x, k += C, o += 4) {
        const from = this.showBefore || x < splitAt ? this.before : this.after;
        data[o] = from[k];
        data[o + 1] = gray ? from[k] : from[k + 1];
        data[o + 2] = gray ? from[k] : from[k + 2];
        data[o + 3] = 255;  // alpha is shown opaque: its values are kept, not mapped
      }
    }
    this.context.putImageData(this.image, 0, 0);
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
