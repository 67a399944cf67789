var f = 1;
f();
