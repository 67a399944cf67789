var p = JSON.parse("{1: 2}");
