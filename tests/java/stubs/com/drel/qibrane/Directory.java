package com.drel.qibrane;

public interface Directory {
}
