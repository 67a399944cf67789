var o = null;
var y = o.z;
