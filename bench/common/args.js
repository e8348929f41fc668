'use strict';
// The command line of a Node benchmark: each flag handed to the benchmark's own handler with the
// means to take its value, so that every benchmark reads values and counts the same way.

// Walks `argv`, calling `on(flag, value, count)` for each flag: `value()` takes the flag's value,
// `count(min)` takes it as an integer from `min` (default 0) to 10000. A flag `on` does not know
// (it returns false), a missing value or a count out of range throws.
function walkArgs(argv, on) {
  for (let i = 0; i < argv.length; i++) {
    const flag = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${flag} needs a value`);
      return argv[++i];
    };
    const count = (min = 0) => {
      const n = Number(value());
      if (!Number.isInteger(n) || n < min || n > 10000) throw new Error(`${flag}: ${min}..10000`);
      return n;
    };
    if (!on(flag, value, count)) throw new Error(`unknown argument ${flag}`);
  }
}

module.exports = {walkArgs};
