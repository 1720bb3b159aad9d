      *> Shows the offset and width of every field of the copybook's
      *> COMMONMEMORY, so that a test can hold them against the layout.
      *> Each field in turn is set, in an otherwise zero block, to a
      *> value whose bytes are all non-zero (258 is 01 02, 16909060 is
      *> 01 02 03 04); KAVDUMP shows where those bytes landed. Only
      *> MOVE, CALL and PERFORM, so that it compiles in every dialect.
       IDENTIFICATION DIVISION.
       PROGRAM-ID. LAYOUT-HOST.
       DATA DIVISION.
       WORKING-STORAGE SECTION.
       COPY "COMMONMEMORY.cpy".
       01  FIELD-NAME                PIC X(20).
       PROCEDURE DIVISION.
           MOVE LOW-VALUES TO COMMONMEMORY
           MOVE ALL "#" TO COMMONMEMORY
           MOVE "COMMONMEMORY" TO FIELD-NAME
           PERFORM SHOW-FIELD
           MOVE ALL "#" TO TARIFF-ROW(1)
           MOVE "TARIFF-ROW(1)" TO FIELD-NAME
           PERFORM SHOW-FIELD
           MOVE ALL "#" TO TARIFF-CODE(1)
           MOVE "TARIFF-CODE" TO FIELD-NAME
           PERFORM SHOW-FIELD
           MOVE ALL "#" TO TARIFF-TEXT(1)
           MOVE "TARIFF-TEXT" TO FIELD-NAME
           PERFORM SHOW-FIELD
           MOVE 258 TO BASE-RATE(1)
           MOVE "BASE-RATE" TO FIELD-NAME
           PERFORM SHOW-FIELD
           MOVE 16909060 TO INCLUDED-MINUTES(1)
           MOVE "INCLUDED-MINUTES" TO FIELD-NAME
           PERFORM SHOW-FIELD
           MOVE 258 TO OVERAGE-RATE(1)
           MOVE "OVERAGE-RATE" TO FIELD-NAME
           PERFORM SHOW-FIELD
           MOVE 258 TO SURCHARGE-RATE(1)
           MOVE "SURCHARGE-RATE" TO FIELD-NAME
           PERFORM SHOW-FIELD
           MOVE 258 TO FLAT-CHARGE(1)
           MOVE "FLAT-CHARGE" TO FIELD-NAME
           PERFORM SHOW-FIELD
           MOVE 258 TO VOLUME-RATE(1)
           MOVE "VOLUME-RATE" TO FIELD-NAME
           PERFORM SHOW-FIELD
           MOVE ALL "#" TO TARIFF-ROW(2)
           MOVE "TARIFF-ROW(2)" TO FIELD-NAME
           PERFORM SHOW-FIELD
           MOVE ALL "#" TO TARIFF-ROW(5)
           MOVE "TARIFF-ROW(5)" TO FIELD-NAME
           PERFORM SHOW-FIELD
           MOVE ALL "#" TO TARIFF-CODE(5)
           MOVE "TARIFF-CODE(5)" TO FIELD-NAME
           PERFORM SHOW-FIELD
           MOVE 258 TO VOLUME-RATE(5)
           MOVE "VOLUME-RATE(5)" TO FIELD-NAME
           PERFORM SHOW-FIELD
           MOVE 5 TO TARIFF-COUNT
           MOVE "TARIFF-COUNT" TO FIELD-NAME
           PERFORM SHOW-FIELD
           MOVE 8 TO CDR-COUNT
           MOVE "CDR-COUNT" TO FIELD-NAME
           PERFORM SHOW-FIELD
           MOVE ALL "#" TO CDR-ROW(1)
           MOVE "CDR-ROW(1)" TO FIELD-NAME
           PERFORM SHOW-FIELD
           MOVE ALL "#" TO CDR-ID(1)
           MOVE "CDR-ID" TO FIELD-NAME
           PERFORM SHOW-FIELD
           MOVE ALL "#" TO CDR-TEXT-B(1)
           MOVE "CDR-TEXT-B" TO FIELD-NAME
           PERFORM SHOW-FIELD
           MOVE ALL "#" TO CDR-TEXT-C(1)
           MOVE "CDR-TEXT-C" TO FIELD-NAME
           PERFORM SHOW-FIELD
           MOVE ALL "#" TO CDR-TEXT-D(1)
           MOVE "CDR-TEXT-D" TO FIELD-NAME
           PERFORM SHOW-FIELD
           MOVE 16909060 TO DURATION(1)
           MOVE "DURATION" TO FIELD-NAME
           PERFORM SHOW-FIELD
           MOVE ALL "#" TO CALL-TYPE(1)
           MOVE "CALL-TYPE" TO FIELD-NAME
           PERFORM SHOW-FIELD
           MOVE ALL "#" TO SURCHARGE-FLAG(1)
           MOVE "SURCHARGE-FLAG" TO FIELD-NAME
           PERFORM SHOW-FIELD
           MOVE ALL "#" TO CDR-ROW(2)
           MOVE "CDR-ROW(2)" TO FIELD-NAME
           PERFORM SHOW-FIELD
           MOVE ALL "#" TO CDR-ROW(8)
           MOVE "CDR-ROW(8)" TO FIELD-NAME
           PERFORM SHOW-FIELD
           MOVE ALL "#" TO CDR-ID(8)
           MOVE "CDR-ID(8)" TO FIELD-NAME
           PERFORM SHOW-FIELD
           MOVE ALL "#" TO SURCHARGE-FLAG(8)
           MOVE "SURCHARGE-FLAG(8)" TO FIELD-NAME
           PERFORM SHOW-FIELD
           MOVE 258 TO CHECKPOINT-INTERVAL
           MOVE "CHECKPOINT-INTERVAL" TO FIELD-NAME
           PERFORM SHOW-FIELD
           MOVE 16909060 TO POSTED-COUNT
           MOVE "POSTED-COUNT" TO FIELD-NAME
           PERFORM SHOW-FIELD
           MOVE 300 TO DURATION(1)
           MOVE "DURATION(1) OF 300" TO FIELD-NAME
           PERFORM SHOW-FIELD
           MOVE 3 TO CHECKPOINT-INTERVAL
           MOVE "CHECKPOINT OF 3" TO FIELD-NAME
           PERFORM SHOW-FIELD
           STOP RUN.

      *> Shows the field just set and clears the block for the next.
       SHOW-FIELD.
           CALL "KAVDUMP" USING FIELD-NAME
           MOVE LOW-VALUES TO COMMONMEMORY.
