      *> CALL, CANCEL and CALL again, a CALL without USING and one
      *> USING OMITTED, with DISPLAY lines of its own around each call.
       IDENTIFICATION DIVISION.
       PROGRAM-ID. LIFECYCLE-HOST.
       DATA DIVISION.
       WORKING-STORAGE SECTION.
       COPY "COMMONMEMORY.cpy".
       01  KAVREN-STATUS                    PIC S9(8) BINARY.
       PROCEDURE DIVISION.
           COPY "example-batch.cpy".
           DISPLAY "HOST: posted=" POSTED-COUNT
           MOVE -1 TO KAVREN-STATUS
           CALL "KAVREN" USING KAVREN-STATUS
           DISPLAY "HOST: call 1 status=" KAVREN-STATUS
               " return=" RETURN-CODE " posted=" POSTED-COUNT

           CANCEL "KAVREN"
           DISPLAY "HOST: cancelled"
           MOVE 12345 TO KAVREN-STATUS
           CALL "KAVREN" USING KAVREN-STATUS
           DISPLAY "HOST: call 2 status=" KAVREN-STATUS
               " return=" RETURN-CODE " posted=" POSTED-COUNT

           CANCEL "KAVREN"
           CANCEL "KAVREN"
           DISPLAY "HOST: cancelled twice"
           MOVE 7 TO KAVREN-STATUS
           MOVE 99 TO RETURN-CODE
           CALL "KAVREN"
           DISPLAY "HOST: no using status=" KAVREN-STATUS
               " return=" RETURN-CODE " posted=" POSTED-COUNT

           MOVE 99 TO RETURN-CODE
           CALL "KAVREN" USING OMITTED
           DISPLAY "HOST: omitted status=" KAVREN-STATUS
               " return=" RETURN-CODE " posted=" POSTED-COUNT

      *>   The next batch is empty: the call's counters start afresh.
           MOVE 0 TO CDR-COUNT
           MOVE 99999999 TO POSTED-COUNT
           CALL "KAVREN" USING KAVREN-STATUS
           DISPLAY "HOST: empty status=" KAVREN-STATUS
               " return=" RETURN-CODE " posted=" POSTED-COUNT

           MOVE 1 TO CDR-COUNT
           CALL "KAVREN" USING KAVREN-STATUS
           DISPLAY "HOST: wrapped posted=" POSTED-COUNT
           STOP RUN.
