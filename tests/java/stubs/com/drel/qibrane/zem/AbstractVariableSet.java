package com.drel.qibrane.zem;

public abstract class AbstractVariableSet {
}
