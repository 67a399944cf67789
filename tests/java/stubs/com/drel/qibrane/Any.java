package com.drel.qibrane;

public interface Any {
}
