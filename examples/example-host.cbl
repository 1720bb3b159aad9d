      *> Example host: fills COMMONMEMORY with a small batch, calls
      *> KAVREN once and shows the running count of posted records.
      *> The batch itself is in example-batch.cpy.
       IDENTIFICATION DIVISION.
       PROGRAM-ID. EXAMPLE-HOST.
       DATA DIVISION.
       WORKING-STORAGE SECTION.
       COPY "COMMONMEMORY.cpy".
       01  KAVREN-STATUS                    PIC S9(8) BINARY.
      *>   Shown through a display item: how a binary item is shown
      *>   differs between dialects.
       01  POSTED-SHOWN                     PIC 9(8).
       PROCEDURE DIVISION.
           COPY "example-batch.cpy".

           CALL "KAVREN" USING KAVREN-STATUS
           MOVE POSTED-COUNT TO POSTED-SHOWN
           DISPLAY "POSTED-COUNT: " POSTED-SHOWN
           STOP RUN.
