var r; function r(n) { return r(n + 1); };
r(0);
