package com.drel.qibrane.zem;

public abstract class AbstractVariableSet {
    public abstract AbstractVariableSet getSubSet(String name);
    public abstract Object getVariable(String name);
    public abstract void setVariable(String name, Object value);
    public abstract void defineVariable(String name, Object value);
}
