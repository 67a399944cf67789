var x = "s";
x++;
