var x = 1 / 0;
