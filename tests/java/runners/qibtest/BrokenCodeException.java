package qibtest;

import com.drel.qibrane.DirectoryException;

// A directory exception whose code cannot be read.
public class BrokenCodeException extends DirectoryException {
    public BrokenCodeException() { super(0); }

    @Override
    public int getErrorCode() { throw new UnsupportedOperationException("no code here"); }
}
