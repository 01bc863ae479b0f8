// The figures the page benchmarks print: median, percentile and milliseconds.
export const median = (a) => { const s = [...a].sort((x, y) => x - y); return s[Math.floor(s.length / 2)]; };
export const pct = (a, p) => { const s = [...a].sort((x, y) => x - y); return s[Math.min(s.length - 1, Math.floor(s.length * p))]; };
export const fmt = (v, digits = 2) => v.toFixed(digits).padStart(8) + ' ms';
