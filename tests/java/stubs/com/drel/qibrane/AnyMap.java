package com.drel.qibrane;

public interface AnyMap {
}
