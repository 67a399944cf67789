package qibtest;

import com.drel.qibrane.QibLibrary;

// For class paths that lack something the binding needs: start must end the process.
public class StartOnlyMain {
    public static void main(String[] args) {
        QibLibrary.start();
        System.out.println("FAILED: start returned");
        System.exit(3);
    }
}
