package com.drel.qibpm;

import com.drel.qibrane.QibLibrary;
import com.drel.qibrane.QibraneImpl;
import com.drel.qibrane.zem.impl.ZemMapCImpl;

/** Stand-in for an application that uses the binding: starts it and hands it a value to convert. */
public final class Qibpm {
    public static void main(String[] args) {
        QibLibrary.start();
        ZemMapCImpl map = (ZemMapCImpl) new QibraneImpl().createAttributes();
        map.put("key", "value");
        System.out.println("binding used");
        System.out.flush();
    }
}
