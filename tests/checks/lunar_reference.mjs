#!/usr/bin/env node
// Prints the lunar months from 1900 to 2100 as an independent library
// (npm "lunar-javascript") computes them, one line per month in date order:
// its first day counted from 1900-01-31, the lunar year, the month (1 to 12),
// 1 for a leap month else 0, and its number of days. The lunar calendar test
// compares the program's conversion with it day by day.
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const { LunarYear, Solar } = require("lunar-javascript");

// Julian days of month starts are whole (noon); those of dates at midnight end in .5.
const epoch = Math.round(Solar.fromYmd(1900, 1, 31).getJulianDay() + 0.5);
const lines = [];
for (let year = 1900; year <= 2100; year++) {
  for (const m of LunarYear.fromYear(year).getMonths()) {
    if (m.getYear() !== year) continue;
    const month = m.getMonth();
    const first = Math.round(m.getFirstJulianDay() - epoch);
    lines.push(`${first} ${year} ${Math.abs(month)} ${month < 0 ? 1 : 0} ${m.getDayCount()}`);
  }
}
process.stdout.write(lines.join("\n") + "\n");
