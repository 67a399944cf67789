package org.apache.commons.logging;

public interface Log {
    void error(Object message, Throwable t);
    void error(Object message);
    void warn(Object message);
    void info(Object message);
    void debug(Object message);
}
