var x = new Foo(1);
