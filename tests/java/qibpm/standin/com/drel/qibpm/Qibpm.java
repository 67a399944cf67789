package com.drel.qibpm;

import java.lang.management.ManagementFactory;

/**
 * Stand-in for the application class: prints what the launcher handed the JVM, then ends as the
 * property qibpm.test.mode asks: "return" (default), "throw", "throwtext" (a message with text
 * outside ASCII and a NUL), or "thread" (returns while a non-daemon thread still works).
 */
public final class Qibpm {
    private static final String[] PROPERTIES = {
        "java.class.path", "java.library.path", "log4j.configuration", "qibpm.experimental", "x",
        "java.version", "awt.useSystemAAFontSettings", "apple.awt.graphics.UseQuartz"
    };

    public static void main(String[] args) throws Exception {
        System.out.println("args.length=" + args.length);
        for (String arg : ManagementFactory.getRuntimeMXBean().getInputArguments()) {
            System.out.println("arg: " + arg);
        }
        for (String name : PROPERTIES) {
            System.out.println("prop: " + name + "=" + System.getProperty(name));
        }
        System.out.println("maxMemory=" + Runtime.getRuntime().maxMemory());
        String mode = System.getProperty("qibpm.test.mode", "return");
        if (mode.equals("throw")) {
            System.out.flush();
            throw new IllegalStateException("stand-in failure");
        }
        if (mode.equals("throwtext")) {
            System.out.flush();
            throw new IllegalStateException("caf\u00e9 \uD83D\uDE00 nul\u0000end");
        }
        if (mode.equals("thread")) {
            Thread worker = new Thread(() -> {
                try {
                    Thread.sleep(700);
                } catch (InterruptedException e) {
                    return;
                }
                System.out.println("worker done");
                System.out.flush();
            });
            worker.start();
        }
        System.out.println("main returns");
        System.out.flush();
    }
}
