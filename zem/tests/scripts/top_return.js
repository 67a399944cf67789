var x = 1;
return 5;
var y = nope;
