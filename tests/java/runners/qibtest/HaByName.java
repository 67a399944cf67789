package qibtest;

import com.drel.qibrane.ha.PrimaryHaConnection;
import com.drel.qibrane.ha.PrimaryHaServer;
import com.drel.qibrane.ha.StandbyHaClient;

// HaByName <daemon library>: loads the daemon library into a plain VM, which then binds the
// replication natives by their JNI names alone (nothing registers them). An unbound native throws
// UnsatisfiedLinkError; exits 0 when all nine ran.
public class HaByName {
    public static void main(String[] args) throws Exception {
        System.load(args[0]);
        PrimaryHaConnection idle = new PrimaryHaConnection(null);
        // Without a native peer every send does nothing.
        idle.sendOpenFile("a", 1, false, 0600, false);
        idle.sendWriteFile(1, 0, new byte[] {1});
        idle.sendCloseFile(1);
        idle.sendDirectory("d", 2, new String[0], ".x");
        idle.sendRemove("a");
        idle.sendMkdir("d", 0700);
        new PrimaryHaServer().sendTimestamp(5);
        PrimaryHaServer server = new PrimaryHaServer();
        server.createPeer();
        StandbyHaClient standby = new StandbyHaClient();
        standby.createPeer();
        System.out.println("replication natives bound by name");
        // The standby manager's connection timer would run on; this test is done.
        System.exit(0);
    }
}
