package com.drel.qibrane;

public interface AnyArray {
}
