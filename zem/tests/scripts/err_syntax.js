var x = 1 +;
