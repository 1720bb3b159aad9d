      *> Example host that resubmits the rest of a stopped batch: the
      *> module's walk through a batch stops at the first record it
      *> fails, while the status stays 0, so the host learns where it
      *> stopped from the growth of POSTED-COUNT, sets the failed
      *> record aside and calls again with the records after it, as
      *> kavren-rate does. The batch is the one of example-host.cbl.
       IDENTIFICATION DIVISION.
       PROGRAM-ID. RESUBMIT-HOST.
       DATA DIVISION.
       WORKING-STORAGE SECTION.
       COPY "COMMONMEMORY.cpy".
       01  KAVREN-STATUS                    PIC S9(8) BINARY.
       01  POSTED-BEFORE                    PIC 9(8) BINARY.
      *>   Records of the call posted, and taken (posted or failed).
       01  POSTED-IN-CALL                   PIC 9(4) BINARY.
       01  TAKEN                            PIC 9(4) BINARY.
       01  ROW-AT                           PIC 9(4) BINARY.
      *>   Shown through display items: how a binary item is shown
      *>   differs between dialects.
       01  POSTED-SHOWN                     PIC 9(8).
       PROCEDURE DIVISION.
           COPY "example-batch.cpy".

           PERFORM UNTIL CDR-COUNT = 0
               MOVE POSTED-COUNT TO POSTED-BEFORE
               CALL "KAVREN" USING KAVREN-STATUS
      *>       POSTED-COUNT keeps eight digits: past 99999999 it
      *>       starts again from 0.
               IF POSTED-COUNT >= POSTED-BEFORE
                   COMPUTE POSTED-IN-CALL = POSTED-COUNT - POSTED-BEFORE
               ELSE
                   COMPUTE POSTED-IN-CALL =
                       POSTED-COUNT + 100000000 - POSTED-BEFORE
               END-IF
               IF POSTED-IN-CALL < CDR-COUNT
      *>           The walk stopped at the record after those posted.
                   COMPUTE TAKEN = POSTED-IN-CALL + 1
                   DISPLAY "REJECTED: " CDR-ID(TAKEN)
               ELSE
                   MOVE CDR-COUNT TO TAKEN
               END-IF
      *>       The records after those taken go to the front of the
      *>       table, for the next call.
               PERFORM VARYING ROW-AT FROM 1 BY 1
                       UNTIL ROW-AT > CDR-COUNT - TAKEN
                   MOVE CDR-ROW(ROW-AT + TAKEN) TO CDR-ROW(ROW-AT)
               END-PERFORM
               SUBTRACT TAKEN FROM CDR-COUNT
           END-PERFORM
           MOVE POSTED-COUNT TO POSTED-SHOWN
           DISPLAY "POSTED-COUNT: " POSTED-SHOWN
           STOP RUN.
