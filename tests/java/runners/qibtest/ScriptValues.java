package qibtest;

import com.drel.qibrane.Any;
import com.drel.qibrane.Attribute;
import com.drel.qibrane.QibFile;
import com.drel.qibrane.TypeException;
import com.drel.qibrane.zem.CAny;
import com.drel.qibrane.zem.CAnyArray;
import com.drel.qibrane.zem.CAnyMap;

// Java handles on script values, driven as an application would; each method gives a line of
// "what=result" steps for the native test to compare.
public class ScriptValues {
    interface Step {
        Object run() throws Exception;
    }

    // The step's result, or "TypeException" when it threw one.
    static String typed(Step s) {
        try {
            return String.valueOf(s.run());
        } catch (Exception e) {
            return e instanceof TypeException ? "TypeException" : e.toString();
        }
    }

    public static CAnyMap newMap() {
        CAnyMap m = new CAnyMap(0);
        m.create();
        return m;
    }

    public static CAnyArray newArray() {
        CAnyArray a = new CAnyArray(0);
        a.create();
        return a;
    }

    // A value of every kind the typed getters know, taken from a map.
    public static CAny intValue(int n) {
        CAnyMap m = newMap();
        m.setAttribute("n", n, 0);
        CAny v = (CAny) m.getAttribute("n");
        m.close(m._nativePtr);
        return v;
    }

    public static String typedGetters() {
        CAny s = CAny.createString("abc");
        CAny i = intValue(42);
        CAnyMap m = newMap();
        m.setAttribute("b", true);
        m.setAttribute("l", 1L << 40, 0);
        m.setAttribute("f", 1.5f, 0);
        m.setAttribute("d", 2.25, 0);
        CAny b = (CAny) m.getAttribute("b");
        CAny l = (CAny) m.getAttribute("l");
        CAny f = (CAny) m.getAttribute("f");
        CAny d = (CAny) m.getAttribute("d");
        String out = "string=" + s.getType() + "/" + s.getMtsType() + "/" + typed(s::getString)
                + " int32OfString=" + typed(s::getInt32)
                + " int=" + typed(i::getInt32) + " stringOfInt=" + typed(i::getString)
                + " bool=" + typed(b::getBoolean) + " int64=" + typed(l::getInt64)
                + " float=" + typed(f::getFloat) + " double=" + typed(d::getDouble)
                + " int64OfDouble=" + typed(d::getInt64) + " floatOfInt=" + typed(i::getFloat)
                + " doubleOfInt=" + typed(i::getDouble) + " boolOfInt=" + typed(i::getBoolean)
                + " isNull=" + i.isNull()
                + " typeName=" + i.getTypeName() + "/" + s.getTypeName()
                + " json=" + s.toJSON() + "/" + i.toJSON();
        i.clear();
        out += " cleared=" + i.isNull() + "/" + i.getType();
        CAny copy = (CAny) s.clone();
        copy.setMtsType(6);
        out += " cloneKeepsOriginal=" + s.getMtsType() + "/" + copy.getMtsType() + "/" + typed(copy::getString);
        for (CAny v : new CAny[] {s, i, b, l, f, d, copy}) v.close(v._nativePtr);
        m.close(m._nativePtr);
        return out;
    }

    public static String mapAndArrayViews() {
        CAnyMap m = newMap();
        CAnyArray a = newArray();
        CAny toMap = CAny.create(m);
        CAny toArray = CAny.create(a);
        String out = "mapOfMap=" + (toMap.getMap() != null) + " arrayOfArray=" + (toArray.getArray() != null)
                + " mapOfArray=" + typed(toArray::getMap) + " arrayOfMap=" + typed(toMap::getArray)
                + " mapOfString=" + typed(CAny.createString("x")::getMap)
                + " types=" + toMap.getType() + "/" + toMap.getClassName();
        // The view and the handle are one map.
        CAnyMap view = (CAnyMap) toMap.getMap();
        view.setAttribute("k", 7, 0);
        out += " sharedMap=" + m.size();
        CAnyArray arrayView = (CAnyArray) toArray.getArray();
        arrayView.add(CAny.createString("e"));
        out += " sharedArray=" + a.size();
        // Every handle goes on its own; the objects outlive the first handles closed.
        m.close(m._nativePtr);
        a.close(a._nativePtr);
        out += " afterClose=" + view.size() + "/" + arrayView.size();
        view.close(view._nativePtr);
        arrayView.close(arrayView._nativePtr);
        toMap.close(toMap._nativePtr);
        toArray.close(toArray._nativePtr);
        return out;
    }

    public static String mapEntries() {
        CAnyMap m = newMap();
        m.setAttribute("s", "one", 3);
        m.setAttribute("s", "two", 4);
        String out = "twoStrings=" + m.size() + "/" + ((CAny) m.getAttribute("s")).getString()
                + "/" + m.getDisplayHint("s");
        m.setAttribute("i", 1, 5);
        m.setAttribute("i", 2, 6);
        out += " twoInts=" + m.size() + "/" + ((CAny) m.getAttribute("i")).getInt32() + "/" + m.getDisplayHint("i");
        out += " names=" + String.join(",", m.getAttributeNames());
        out += " absent=" + m.getAttribute("none") + "/" + m.getDisplayHint("none");
        m.setAttribute("nothing", (String) null, 0);
        out += " nullText=" + m.size() + "/" + m.getAttribute("nothing");
        // The value in the map changes through the handle.
        CAny i = (CAny) m.getAttribute("i");
        i.setMtsType(13);
        out += " mts=" + ((CAny) m.getAttribute("i")).getMtsType();
        // Replacing the entry leaves the handle's value alive and as it was.
        m.setAttribute("i", 3, 0);
        out += " replacedKeeps=" + i.getInt32() + "/" + ((CAny) m.getAttribute("i")).getInt32();
        i.close(i._nativePtr);
        m.clear();
        out += " cleared=" + m.size() + "/" + m.getAttributeNames().length;
        m.close(m._nativePtr);
        return out;
    }

    public static String mapValuesFromJava() {
        CAnyMap m = newMap();
        m.setAttribute("c", CAny.createString("copied"), 2);
        m.setAttribute("nul", (Any) null, 0);
        m.setAttribute("attr", new Attribute("typed", 6), 0);
        m.setAttribute("ignored", (Object) "x", 0);
        CAnyArray a = newArray();
        m.setAttribute("arr", a);
        CAnyMap inner = newMap();
        m.setAttribute("map", inner);
        inner.setAttribute("deep", 1, 0);
        a.add(CAny.createString("shared"));
        CAny c = (CAny) m.getAttribute("c");
        CAny attr = (CAny) m.getAttribute("attr");
        CAny arr = (CAny) m.getAttribute("arr");
        String out = "copy=" + c.getString() + "/" + m.getDisplayHint("c")
                + " null=" + ((CAny) m.getAttribute("nul")).isNull()
                + " attribute=" + attr.getString() + "/" + attr.getMtsType()
                + " object=" + m.getAttribute("ignored")
                + " array=" + ((CAnyArray) arr.getArray()).size()
                + " size=" + m.size() + " json=" + m.toJSON() + " query=" + m.toHTTPQuery();
        CAnyMap clone = (CAnyMap) m.clone();
        out += " cloneEquals=" + m.equals(clone) + " other=" + m.equals("text") + "/" + m.equals(null)
                + "/" + m.equals(a);
        clone.setAttribute("extra", 1, 0);
        out += " changedClone=" + m.equals(clone) + "/" + m.size() + "/" + clone.size();
        out += " emptyQuery=" + newMap().toHTTPQuery();
        for (CAny v : new CAny[] {c, attr, arr}) v.close(v._nativePtr);
        clone.close(clone._nativePtr);
        inner.close(inner._nativePtr);
        a.close(a._nativePtr);
        m.close(m._nativePtr);
        return out;
    }

    public static String arrays() {
        CAnyArray a = newArray();
        a.add(CAny.createString("first"));
        a.add((Any) null);
        Attribute n = new Attribute(5);
        n.setMtsType(6);
        a.add(n);
        CAnyArray inner = newArray();
        a.add(inner);
        a.add((CAnyArray) null);
        String out = "size=" + a.size() + " json=" + a.toJSON()
                + " mtsOfAdded=" + ((CAny) a.get(2)).getMtsType()
                + " nested=" + ((CAny) a.get(3)).getArray().getClass().getSimpleName()
                + " nullArray=" + ((CAny) a.get(4)).isNull();
        // get gives a copy.
        CAny g = (CAny) a.get(0);
        g.clear();
        out += " getIsCopy=" + ((CAny) a.get(0)).getString();
        out += " outside=" + a.get(-1) + "/" + a.get(99);
        CAny old = (CAny) a.set(0, CAny.createString("second"));
        out += " set0=" + old.getString() + "/" + ((CAny) a.get(0)).getString();
        Attribute typed = new Attribute("t", 6);
        a.set(1, typed);
        out += " setAttribute=" + ((CAny) a.get(1)).getMtsType();
        CAnyArray copy = (CAnyArray) a.clone();
        out += " cloneEquals=" + a.equals(copy) + "/" + a.equals("x") + "/" + a.equals(null);
        copy.set(0, CAny.createString("changed"));
        out += " cloneIndependent=" + ((CAny) a.get(0)).getString() + "/" + a.equals(copy);
        a.clear();
        out += " cleared=" + a.size() + "/" + a.toJSON();
        old.close(old._nativePtr);
        copy.close(copy._nativePtr);
        inner.close(inner._nativePtr);
        a.close(a._nativePtr);
        return out;
    }

    // Index 1 of a one-element array: nothing changes.
    public static String setOutside() {
        CAnyArray a = newArray();
        a.add(CAny.createString("only"));
        Object r = a.set(1, CAny.createString("no"));
        String out = "result=" + r + " size=" + a.size() + " kept=" + ((CAny) a.get(0)).getString();
        a.close(a._nativePtr);
        return out;
    }

    // A value class the natives do not know.
    static class Stranger implements Any {
    }

    public static String illegalValues() {
        CAnyMap m = newMap();
        m.setAttribute("odd", new Stranger(), 4);
        CAnyArray a = newArray();
        a.add(new Stranger());
        a.add(CAny.createString("kept"));
        Object old = a.set(1, new Stranger());
        String out = "map=" + m.size() + "/" + m.getAttribute("odd") + "/" + m.getDisplayHint("odd")
                + " array=" + a.size() + "/" + a.get(0) + "/" + a.get(1) + "/" + ((CAny) old).getString();
        m.close(m._nativePtr);
        a.close(a._nativePtr);
        return out;
    }

    public static String closeZero() {
        new CAny(0).close(0);
        new CAnyMap(0).close(0);
        new CAnyArray(0).close(0);
        // A handle without a value answers without touching anything.
        CAny none = new CAny(0);
        return "typeName=" + none.getTypeName() + " className=" + none.getClassName() + " size="
                + new CAnyMap(0).size() + "/" + new CAnyArray(0).size();
    }

    public static String encodings() {
        String[] e = QibFile.getEncodings();
        return e.length + "|" + e[0] + "|" + e[31] + "|" + e[32] + "|" + e[e.length - 1];
    }
}
